#pragma once
// Digest upload: the query families the sampler meets for the first time
// wait on the digest queue; once a second the upload task takes what is
// there (at most QueueSize records) and sends it in one bulk request.
//
// A batch the backend did not take is kept and sent again with the next
// pass, in front of the new records: a family is offered for upload only
// once while it is remembered, so a batch dropped after one failure would
// leave the backend with ids it has no text for. What is kept is bounded
// by QueueSize: when the new records do not fit beside it, the oldest kept
// records are dropped and counted (DigestsDropped).
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/records.h"
#include "core/ticker.h"

namespace qv::api {

class Client;

// Sends one batch (nothing for an empty one); true when the backend took it.
bool flushQueries(Client* client, const std::vector<records::Query>& queries);

// The upload task: a pass on every tick, until `inbound` is closed (what
// was taken by then is sent, and 1 goes on `quit` when given) or `tick` is
// (one last pass at once, then the same).
// With `obfuscation` 2 or more the digest texts are not sent. `queueSize`
// bounds a pass's batch.
void SendDigestsToAPI(Client* client, int64_t obfuscation, size_t queueSize,
                      Channel<records::Query>& inbound, Channel<Ticker::Time>& tick,
                      Channel<int>* quit);

// Records dropped because failed batches were kept beyond QueueSize.
uint64_t DigestsDropped();

}  // namespace qv::api
