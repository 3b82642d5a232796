#pragma once
// The records exchanged with the backend and their JSON forms.
//
// Writers (ToJson) produce exactly the backend's member order and rules:
// members marked "as string" carry an unsigned 64-bit number as a JSON
// string of its digits; "omit if empty" members are left out when zero,
// false, empty or absent; an empty list is written as null (the agent
// never sends an empty, present list); byte strings are base64.
// Readers (FromJson) ignore unknown members and leave missing ones at
// their zero value; a member of the wrong type is left at zero too.
//
// The query family (records::Query) and the query sample
// (records::QuerySample) are the analytics' own records (core/records.h);
// their JSON forms live here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "core/records.h"

namespace qv::api {

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

// The body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omit if empty
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // as string
  std::string Message;
  std::string Meta;
  std::string Action;  // omit if empty
};

struct Command {
  uint64_t Id = 0;
  std::string Command;
  std::string Result;
};

struct Agent {
  std::string Agent;
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string Checksum;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status;
  uint32_t LastSuccessTs = 0;
  uint32_t LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  uint32_t LastSeen = 0;
};

struct Host {
  uint64_t ID = 0;
  std::string UUID;
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  std::string Name;
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  std::vector<std::string> Tags;
  std::string Os;
  std::string Arch;
  std::map<std::string, std::string> Options;  // omit if empty
  uint32_t Discovered = 0;
};

struct MetricPoint {
  uint32_t X = 0;
  double Y = 0;
};

struct MetricSeries {
  std::string Name;
  uint32_t StartTs = 0;
  std::vector<MetricPoint> Points;
};

struct HostMetrics {
  uint64_t Host = 0;
  std::vector<MetricSeries> Metrics;
};

// Becomes query parameters of a sample listing, never JSON.
struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts;
  uint64_t From = 0;
  uint64_t Until = 0;
  bool NestText = false;
  uint64_t Limit = 0;
};

void ToJson(JsonWriter& w, const AgentTaskStatus& r);
void ToJson(JsonWriter& w, const AgentStatus& r);
void ToJson(JsonWriter& w, const Event& r);
void ToJson(JsonWriter& w, const Command& r);
void ToJson(JsonWriter& w, const Agent& r);
void ToJson(JsonWriter& w, const Host& r);
void ToJson(JsonWriter& w, const MetricPoint& r);
void ToJson(JsonWriter& w, const MetricSeries& r);
void ToJson(JsonWriter& w, const HostMetrics& r);
void ToJson(JsonWriter& w, const records::Query& r);
void ToJson(JsonWriter& w, const records::QueryWarning& r);
void ToJson(JsonWriter& w, const records::QuerySample& r);

// A list (null when empty).
template <typename T>
void ToJson(JsonWriter& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& r : list) ToJson(w, r);
  w.EndArray();
}

// One record's JSON text.
template <typename T>
std::string Json(const T& r) {
  JsonWriter w;
  ToJson(w, r);
  return w.Text();
}

// Readers: false when the text is not JSON of the right shape (an object,
// or for lists an array); the record is then left as it was.
bool FromJson(const std::string& text, AgentStatus* r);
bool FromJson(const std::string& text, Event* r);
bool FromJson(const std::string& text, Command* r);
bool FromJson(const std::string& text, Agent* r);
bool FromJson(const std::string& text, Host* r);
bool FromJson(const std::string& text, records::Query* r);
bool FromJson(const std::string& text, records::QuerySample* r);
bool FromJson(const std::string& text, std::map<std::string, std::string>* r);
bool FromJson(const std::string& text, std::vector<records::QuerySample>* r);
// The list under the reply's "data" member.
bool FromJsonData(const std::string& text, std::vector<Agent>* r);
bool FromJsonData(const std::string& text, std::vector<Command>* r);
bool FromJsonData(const std::string& text, std::vector<Host>* r);

}  // namespace qv::api
