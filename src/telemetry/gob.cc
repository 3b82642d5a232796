#include "telemetry/gob.h"

#include <cstring>

namespace qv::telemetry::gob {

void Writer::Uint(uint64_t u) {
  if (u < 128) {
    out_->push_back(static_cast<uint8_t>(u));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  while (u > 0) {
    buf[n++] = static_cast<uint8_t>(u);
    u >>= 8;
  }
  out_->push_back(static_cast<uint8_t>(256 - n));
  for (int i = n - 1; i >= 0; --i) out_->push_back(buf[i]);
}

void Writer::Int(int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  Uint(u);
}

void Writer::Float(double f) {
  uint64_t bits;
  std::memcpy(&bits, &f, 8);
  Uint(__builtin_bswap64(bits));
}

void Writer::String(std::string_view s) {
  Uint(s.size());
  out_->insert(out_->end(), s.begin(), s.end());
}

namespace {

// CommonType{Name, Id}
void Common(Writer& w, std::string_view name, int64_t id) {
  int r = w.BeginRecord();
  if (!name.empty()) {
    w.Field(0);
    w.String(name);
  }
  w.Field(1);
  w.Int(id);
  w.EndRecord(r);
}

}  // namespace

void EncodeObservations(const Observation* obs, size_t n, std::vector<uint8_t>* out) {
  Writer top(out);
  // The list type: wireType{SliceT: &sliceType{CommonType{"", 66}, Elem: 65}}.
  top.Message(-kObservationListType, [](Writer& w) {
    int wire = w.BeginRecord();
    w.Field(1);
    int slice = w.BeginRecord();
    w.Field(0);
    Common(w, "", kObservationListType);
    w.Field(1);
    w.Int(kObservationType);
    w.EndRecord(slice);
    w.EndRecord(wire);
  });
  // The record type: wireType{StructT: &structType{CommonType{"Observation", 65}, Field: [...]}}.
  top.Message(-kObservationType, [](Writer& w) {
    static const std::pair<const char*, int64_t> kFields[] = {
        {"Host", kUint},      {"Name", kString},      {"Value", kFloat},
        {"Type", kUint},      {"Timestamp", kUint},   {"Rate", kFloat}};
    int wire = w.BeginRecord();
    w.Field(2);
    int st = w.BeginRecord();
    w.Field(0);
    Common(w, "Observation", kObservationType);
    w.Field(1);
    w.Uint(std::size(kFields));
    for (const auto& [name, id] : kFields) {
      int f = w.BeginRecord();
      w.Field(0);
      w.String(name);
      w.Field(1);
      w.Int(id);
      w.EndRecord(f);
    }
    w.EndRecord(st);
    w.EndRecord(wire);
  });
  // The value: a singleton list (field delta 0), then the records.
  top.Message(kObservationListType, [&](Writer& w) {
    w.Uint(0);
    w.Uint(n);
    for (size_t i = 0; i < n; ++i) {
      const Observation& o = obs[i];
      int r = w.BeginRecord();
      if (o.Host != 0) {
        w.Field(0);
        w.Uint(o.Host);
      }
      if (!o.Name.empty()) {
        w.Field(1);
        w.String(o.Name);
      }
      if (o.Value != 0) {
        w.Field(2);
        w.Float(o.Value);
      }
      if (o.Type != 0) {
        w.Field(3);
        w.Uint(o.Type);
      }
      if (o.Timestamp != 0) {
        w.Field(4);
        w.Uint(o.Timestamp);
      }
      if (o.Rate != 0) {
        w.Field(5);
        w.Float(o.Rate);
      }
      w.EndRecord(r);
    }
  });
}

}  // namespace qv::telemetry::gob
