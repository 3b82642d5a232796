#pragma once
// qv-mongo-query top: a live view of the top query families.
//
//   qv-mongo-query top [--binding B] [--capture-device D | --dump-file F]
//                      [--interval S] [--sort time|count|errors|rows]
//                      [--batch] [--iterations N] [--width N]
//
// Captures as the agent does (live on --capture-device, default all, or a
// capture file replayed at the pace of its time stamps) and every interval
// shows a header (time, operations/s, errors/s, connections, loss when any)
// and one line per family of that interval. Keys: q quits, s cycles the
// sort, p pauses, a switches to one line per application. --batch prints
// plain snapshots instead (no terminal control), --iterations stops after N.
// It sends nothing anywhere, needs no token, and takes no process lock.
namespace qv::agent {

// argv[0] is "top".
int RunTop(int argc, char** argv, const char* program);

}  // namespace qv::agent
