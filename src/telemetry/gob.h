#pragma once
// The self-describing binary record encoding the aggregator and the metrics
// agent read (the stream format of Go's encoding/gob): unsigned and signed
// integers, floats with reversed bytes, strings, records of non-zero fields
// with field-number deltas, lists, and messages framed by their length and a
// type number.
#include <cstdint>
#include <string_view>
#include <vector>

#include "telemetry/telemetry.h"

namespace qv::telemetry::gob {

// Builds one message at a time into a byte buffer.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out) {}

  void Uint(uint64_t u);
  void Int(int64_t i);
  void Float(double f);
  void String(std::string_view s);

  // A record field: the delta from the previous field, then the value.
  void Field(int number) {
    Uint(static_cast<uint64_t>(number - last_));
    last_ = number;
  }
  // Starts and ends a record (nested records keep their own field numbers).
  int BeginRecord() {
    int saved = last_;
    last_ = -1;
    return saved;
  }
  void EndRecord(int saved) {
    Uint(0);
    last_ = saved;
  }

  // Message framing: the payload written by `body` gets the length prefix.
  template <typename F>
  void Message(int64_t typeId, F&& body) {
    std::vector<uint8_t> msg;
    Writer w(&msg);
    w.Int(typeId);
    body(w);
    Uint(msg.size());
    out_->insert(out_->end(), msg.begin(), msg.end());
  }

 private:
  std::vector<uint8_t>* out_;
  int last_ = -1;
};

// Type numbers: built-in, and the two this encoder defines.
inline constexpr int64_t kUint = 3, kFloat = 4, kString = 6;
inline constexpr int64_t kObservationType = 65, kObservationListType = 66;

// One complete datagram: both type definitions and the list of observations.
void EncodeObservations(const Observation* obs, size_t n, std::vector<uint8_t>* out);

}  // namespace qv::telemetry::gob
