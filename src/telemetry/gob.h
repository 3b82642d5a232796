#pragma once
// The self-describing binary record encoding the aggregator and the metrics
// agent read (the stream format of Go's encoding/gob): unsigned and signed
// integers, floats with reversed bytes, strings, records of non-zero fields
// with field-number deltas, lists, and messages framed by their length and a
// type number.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/records.h"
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

// Type definition messages: wireType{StructT: &structType{CommonType{name,
// id}, Field: fields}} and wireType{SliceT: &sliceType{CommonType{name, id},
// Elem: elem}} (an empty name is left out).
using FieldList = std::initializer_list<std::pair<const char*, int64_t>>;
void DefineStruct(Writer& top, int64_t id, std::string_view name, FieldList fields);
void DefineSlice(Writer& top, int64_t id, std::string_view name, int64_t elem);

// Type numbers: built-in, and the two this encoder defines.
inline constexpr int64_t kUint = 3, kFloat = 4, kString = 6;
inline constexpr int64_t kObservationType = 65, kObservationListType = 66;

// One complete datagram: both type definitions and the list of observations.
void EncodeObservations(const Observation* obs, size_t n, std::vector<uint8_t>* out);

// The stream of query samples to the metrics agent: before the first
// sample, the definitions of QuerySample and of the records it holds
// (Explain, ExplainError, QueryWarning and the list of them), then one
// message per sample, the record sent directly. One encoder per connection:
// a new connection starts over with the definitions.
//
// Text travels as bytes; Warnings as a list of QueryWarning records;
// Explain and ExplainError, held as JSON texts, as their records (left out
// when empty or not a JSON object); Plan, free-form JSON, is always left
// out (nothing in this agent fills it).
class SampleEncoder {
 public:
  // Appends the messages for one sample to *out.
  void Encode(const records::QuerySample& s, std::vector<uint8_t>* out);

 private:
  bool defined_ = false;
};

// Reads a stream of the encoding: type definitions are kept, and each value
// of a record type comes out as its fields by name (nested records, lists
// and maps are read past). Numbers come out as text in decimal (floats in
// the shortest form), strings and bytes as they are, bools as "true".
// Errors: kEndOfStream ("EOF") at the stream's clean end, the reader's own
// error, or one whose text starts with "gob:".
class StreamReader {
 public:
  // Reads up to n bytes into the buffer; 0 bytes with an error at the end
  // of the stream (kEndOfStream, or none) or on failure.
  using ReadFn = std::function<size_t(uint8_t* buf, size_t n, Error* err)>;
  explicit StreamReader(ReadFn read) : read_(std::move(read)) {}
  // The next record value; false with *err set when the stream ends or
  // breaks (the reader is then unusable).
  bool Next(std::map<std::string, std::string>* fields, Error* err);

  struct Type;  // a definition received

 private:
  bool next(std::map<std::string, std::string>* fields, std::string* err);
  bool fill(size_t n, std::string* err);
  Error ended_;  // how the stream ended, when it was not a broken message
  ReadFn read_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  std::map<int64_t, std::shared_ptr<Type>> types_;
};

// Type numbers of the sample stream.
inline constexpr int64_t kBool = 1, kInt = 2, kBytes = 5, kInterface = 8;
inline constexpr int64_t kQuerySampleType = 65, kExplainType = 66, kExplainErrorType = 67,
                         kWarningListType = 68, kWarningType = 69;

}  // namespace qv::telemetry::gob
