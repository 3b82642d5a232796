#include "api/records.h"

#include <nlohmann/json.hpp>

namespace qv::api {

void ToJson(JsonWriter& w, const AgentTaskStatus& r) {
  w.BeginObject();
  w.Key("name"), w.String(r.Name);
  w.Key("status"), w.String(r.Status);
  w.Key("event"), w.String(r.Event);
  w.Key("ts"), w.Uint(r.Ts);
  w.EndObject();
}

void ToJson(JsonWriter& w, const AgentStatus& r) {
  w.BeginObject();
  w.Key("pid"), w.Int(r.Pid);
  w.Key("version"), w.String(r.Version);
  w.Key("started"), w.Uint(r.Started);
  w.Key("sha"), w.String(r.Sha);
  w.Key("ts"), w.Uint(r.Ts);
  w.Key("tasks"), ToJson(w, r.Tasks);
  w.EndObject();
}

void ToJson(JsonWriter& w, const Event& r) {
  w.BeginObject();
  w.Key("start"), w.Uint(r.Start);
  w.Key("uuid"), w.String(r.UUID);
  w.Key("host"), w.Uint(r.Host);
  w.Key("type"), w.String(r.Type);
  if (!r.Category.empty()) w.Key("category"), w.String(r.Category);
  w.Key("metric"), w.String(r.Metric);
  w.Key("duration"), w.Double(r.Duration);
  w.Key("level"), w.String(r.Level);
  w.Key("score"), w.Double(r.Score);
  w.Key("digest"), w.UintString(r.Digest);
  w.Key("message"), w.String(r.Message);
  w.Key("meta"), w.String(r.Meta);
  if (!r.Action.empty()) w.Key("action"), w.String(r.Action);
  w.EndObject();
}

void ToJson(JsonWriter& w, const Command& r) {
  w.BeginObject();
  w.Key("id"), w.Uint(r.Id);
  w.Key("command"), w.String(r.Command);
  w.Key("result"), w.String(r.Result);
  w.EndObject();
}

void ToJson(JsonWriter& w, const Agent& r) {
  w.BeginObject();
  w.Key("agent"), w.String(r.Agent);
  w.Key("osHost"), w.Uint(r.OsHost);
  w.Key("targetHost"), w.Uint(r.TargetHost);
  w.Key("version"), w.String(r.Version);
  w.Key("currentVersion"), w.String(r.CurrentVersion);
  w.Key("checksum"), w.String(r.Checksum);
  w.Key("autoUpgrade"), w.Bool(r.AutoUpgrade);
  w.Key("isSupervisor"), w.Bool(r.IsSupervisor);
  w.Key("running"), w.Bool(r.Running);
  w.Key("enabled"), w.Bool(r.Enabled);
  w.Key("active"), w.Bool(r.Active);
  w.Key("needsRestart"), w.Bool(r.NeedsRestart);
  w.Key("commandsPending"), w.Int(r.CommandsPending);
  w.Key("status"), w.String(r.Status);
  w.Key("lastSuccessTs"), w.Uint(r.LastSuccessTs);
  w.Key("lastErrorTs"), w.Uint(r.LastErrorTs);
  w.Key("lastErrorDesc"), w.String(r.LastErrorDesc);
  w.Key("lastErrorEvent"), w.String(r.LastErrorEvent);
  w.Key("lastSeen"), w.Uint(r.LastSeen);
  w.EndObject();
}

void ToJson(JsonWriter& w, const Host& r) {
  w.BeginObject();
  w.Key("id"), w.Uint(r.ID);
  w.Key("uuid"), w.String(r.UUID);
  w.Key("created"), w.Uint(r.Created);
  w.Key("updated"), w.Uint(r.Updated);
  w.Key("deleted"), w.Uint(r.Deleted);
  w.Key("lastSeen"), w.Uint(r.LastSeen);
  w.Key("parent"), w.Uint(r.Parent);
  w.Key("name"), w.String(r.Name);
  w.Key("type"), w.String(r.Type);
  w.Key("description"), w.String(r.Description);
  w.Key("status"), w.Int(r.Status);
  w.Key("tags");
  if (r.Tags.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : r.Tags) w.String(t);
    w.EndArray();
  }
  w.Key("os"), w.String(r.Os);
  w.Key("arch"), w.String(r.Arch);
  if (!r.Options.empty()) w.Key("options"), w.StringMap(r.Options);
  w.Key("discovered"), w.Uint(r.Discovered);
  w.EndObject();
}

void ToJson(JsonWriter& w, const MetricPoint& r) {
  w.BeginObject();
  w.Key("X"), w.Uint(r.X);
  w.Key("Y"), w.Double(r.Y);
  w.EndObject();
}

void ToJson(JsonWriter& w, const MetricSeries& r) {
  w.BeginObject();
  w.Key("name"), w.String(r.Name);
  w.Key("startts"), w.Uint(r.StartTs);
  w.Key("points"), ToJson(w, r.Points);
  w.EndObject();
}

void ToJson(JsonWriter& w, const HostMetrics& r) {
  w.BeginObject();
  w.Key("host"), w.Uint(r.Host);
  w.Key("metrics"), ToJson(w, r.Metrics);
  w.EndObject();
}

void ToJson(JsonWriter& w, const records::Query& r) {
  w.BeginObject();
  w.Key("id"), w.UintString(r.Id);
  w.Key("created"), w.Uint(r.Created);
  w.Key("type"), w.String(r.Type);
  w.Key("digest"), w.String(r.Digest);
  w.EndObject();
}

void ToJson(JsonWriter& w, const records::QueryWarning& r) {
  w.BeginObject();
  w.Key("level"), w.String(r.Level);
  w.Key("code"), w.Int(r.Code);
  w.Key("message"), w.String(r.Message);
  w.EndObject();
}

void ToJson(JsonWriter& w, const records::QuerySample& r) {
  w.BeginObject();
  w.Key("query"), w.UintString(r.Query);
  w.Key("db"), w.String(r.Database);
  w.Key("user"), w.String(r.User);
  w.Key("origin"), w.String(r.Origin);
  w.Key("host"), w.Uint(r.Host);
  w.Key("ts"), w.Uint(r.Ts);
  w.Key("latency"), w.Double(r.Latency);
  w.Key("text"), w.Base64(r.Text);
  w.Key("truncated"), w.Bool(r.Truncated);
  if (!r.SampleError.empty()) w.Key("sampleerror"), w.String(r.SampleError);
  if (r.SampleWarnings != 0) w.Key("samplewarnings"), w.Uint(r.SampleWarnings);
  if (!r.Explain.empty()) w.Key("explain"), w.Raw(r.Explain);
  if (!r.Plan.empty()) w.Key("plan"), w.Raw(r.Plan);
  w.Key("warnings"), ToJson(w, r.Warnings);
  if (!r.ExplainError.empty()) w.Key("explainError"), w.Raw(r.ExplainError);
  if (!r.ConnectionId.empty()) w.Key("connectionId"), w.String(r.ConnectionId);
  w.EndObject();
}

namespace {

using nlohmann::json;

// Member readers: a missing member, or one of another type, leaves the
// field as it is.
void Get(const json& o, const char* k, std::string* v) {
  auto it = o.find(k);
  if (it != o.end() && it->is_string()) *v = it->get<std::string>();
}
template <typename T>
void GetNum(const json& o, const char* k, T* v) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return;
  if constexpr (std::is_floating_point_v<T>) {
    *v = it->get<T>();
  } else if (it->is_number_integer()) {
    *v = it->get<T>();
  }
}
void Get(const json& o, const char* k, bool* v) {
  auto it = o.find(k);
  if (it != o.end() && it->is_boolean()) *v = it->get<bool>();
}
void GetUintString(const json& o, const char* k, uint64_t* v) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return;
  const std::string s = it->get<std::string>();
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!s.empty()) *v = n;
}

std::optional<json> Parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void Read(const json& o, AgentTaskStatus* r) {
  Get(o, "name", &r->Name);
  Get(o, "status", &r->Status);
  Get(o, "event", &r->Event);
  GetNum(o, "ts", &r->Ts);
}

void Read(const json& o, Command* r) {
  GetNum(o, "id", &r->Id);
  Get(o, "command", &r->Command);
  Get(o, "result", &r->Result);
}

void Read(const json& o, Agent* r) {
  Get(o, "agent", &r->Agent);
  GetNum(o, "osHost", &r->OsHost);
  GetNum(o, "targetHost", &r->TargetHost);
  Get(o, "version", &r->Version);
  Get(o, "currentVersion", &r->CurrentVersion);
  Get(o, "checksum", &r->Checksum);
  Get(o, "autoUpgrade", &r->AutoUpgrade);
  Get(o, "isSupervisor", &r->IsSupervisor);
  Get(o, "running", &r->Running);
  Get(o, "enabled", &r->Enabled);
  Get(o, "active", &r->Active);
  Get(o, "needsRestart", &r->NeedsRestart);
  GetNum(o, "commandsPending", &r->CommandsPending);
  Get(o, "status", &r->Status);
  GetNum(o, "lastSuccessTs", &r->LastSuccessTs);
  GetNum(o, "lastErrorTs", &r->LastErrorTs);
  Get(o, "lastErrorDesc", &r->LastErrorDesc);
  Get(o, "lastErrorEvent", &r->LastErrorEvent);
  GetNum(o, "lastSeen", &r->LastSeen);
}

void Read(const json& o, Host* r) {
  GetNum(o, "id", &r->ID);
  Get(o, "uuid", &r->UUID);
  GetNum(o, "created", &r->Created);
  GetNum(o, "updated", &r->Updated);
  GetNum(o, "deleted", &r->Deleted);
  GetNum(o, "lastSeen", &r->LastSeen);
  GetNum(o, "parent", &r->Parent);
  Get(o, "name", &r->Name);
  Get(o, "type", &r->Type);
  Get(o, "description", &r->Description);
  GetNum(o, "status", &r->Status);
  if (auto it = o.find("tags"); it != o.end() && it->is_array()) {
    r->Tags.clear();
    for (const auto& t : *it) r->Tags.push_back(t.is_string() ? t.get<std::string>() : "");
  }
  Get(o, "os", &r->Os);
  Get(o, "arch", &r->Arch);
  if (auto it = o.find("options"); it != o.end() && it->is_object()) {
    r->Options.clear();
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) r->Options[k] = v.get<std::string>();
    }
  }
  GetNum(o, "discovered", &r->Discovered);
}

void Read(const json& o, records::QuerySample* r) {
  GetUintString(o, "query", &r->Query);
  Get(o, "db", &r->Database);
  Get(o, "user", &r->User);
  Get(o, "origin", &r->Origin);
  GetNum(o, "host", &r->Host);
  GetNum(o, "ts", &r->Ts);
  GetNum(o, "latency", &r->Latency);
  if (auto it = o.find("text"); it != o.end() && it->is_string()) {
    std::string bytes;
    if (Base64Decode(it->get<std::string>(), &bytes)) r->Text = std::move(bytes);
  }
  Get(o, "truncated", &r->Truncated);
  Get(o, "sampleerror", &r->SampleError);
  GetNum(o, "samplewarnings", &r->SampleWarnings);
  if (auto it = o.find("explain"); it != o.end() && !it->is_null()) r->Explain = it->dump();
  if (auto it = o.find("plan"); it != o.end() && !it->is_null()) r->Plan = it->dump();
  if (auto it = o.find("warnings"); it != o.end() && it->is_array()) {
    r->Warnings.clear();
    for (const auto& w : *it) {
      records::QueryWarning q;
      if (w.is_object()) {
        Get(w, "level", &q.Level);
        GetNum(w, "code", &q.Code);
        Get(w, "message", &q.Message);
      }
      r->Warnings.push_back(std::move(q));
    }
  }
  if (auto it = o.find("explainError"); it != o.end() && !it->is_null()) {
    r->ExplainError = it->dump();
  }
  Get(o, "connectionId", &r->ConnectionId);
}

template <typename T>
bool ReadObject(const std::string& text, T* r) {
  auto j = Parse(text);
  if (!j || !j->is_object()) return false;
  Read(*j, r);
  return true;
}

template <typename T>
bool ReadData(const std::string& text, std::vector<T>* r) {
  auto j = Parse(text);
  if (!j || !j->is_object()) return false;
  auto it = j->find("data");
  if (it == j->end() || it->is_null()) {
    r->clear();
    return true;
  }
  if (!it->is_array()) return false;
  r->clear();
  for (const auto& o : *it) {
    T v;
    if (o.is_object()) Read(o, &v);
    r->push_back(std::move(v));
  }
  return true;
}

}  // namespace

bool FromJson(const std::string& text, AgentStatus* r) {
  auto j = Parse(text);
  if (!j || !j->is_object()) return false;
  GetNum(*j, "pid", &r->Pid);
  Get(*j, "version", &r->Version);
  GetNum(*j, "started", &r->Started);
  Get(*j, "sha", &r->Sha);
  GetNum(*j, "ts", &r->Ts);
  if (auto it = j->find("tasks"); it != j->end() && it->is_array()) {
    r->Tasks.clear();
    for (const auto& o : *it) {
      AgentTaskStatus t;
      if (o.is_object()) Read(o, &t);
      r->Tasks.push_back(std::move(t));
    }
  }
  return true;
}

bool FromJson(const std::string& text, Event* r) {
  auto j = Parse(text);
  if (!j || !j->is_object()) return false;
  GetNum(*j, "start", &r->Start);
  Get(*j, "uuid", &r->UUID);
  GetNum(*j, "host", &r->Host);
  Get(*j, "type", &r->Type);
  Get(*j, "category", &r->Category);
  Get(*j, "metric", &r->Metric);
  GetNum(*j, "duration", &r->Duration);
  Get(*j, "level", &r->Level);
  GetNum(*j, "score", &r->Score);
  GetUintString(*j, "digest", &r->Digest);
  Get(*j, "message", &r->Message);
  Get(*j, "meta", &r->Meta);
  Get(*j, "action", &r->Action);
  return true;
}

bool FromJson(const std::string& text, Command* r) { return ReadObject(text, r); }
bool FromJson(const std::string& text, Agent* r) { return ReadObject(text, r); }
bool FromJson(const std::string& text, Host* r) { return ReadObject(text, r); }
bool FromJson(const std::string& text, records::QuerySample* r) { return ReadObject(text, r); }

bool FromJson(const std::string& text, records::Query* r) {
  auto j = Parse(text);
  if (!j || !j->is_object()) return false;
  GetUintString(*j, "id", &r->Id);
  GetNum(*j, "created", &r->Created);
  Get(*j, "type", &r->Type);
  Get(*j, "digest", &r->Digest);
  return true;
}

bool FromJson(const std::string& text, std::map<std::string, std::string>* r) {
  auto j = Parse(text);
  if (!j || !j->is_object()) return false;
  for (const auto& [k, v] : j->items()) {
    if (v.is_string()) (*r)[k] = v.get<std::string>();
  }
  return true;
}

bool FromJson(const std::string& text, std::vector<records::QuerySample>* r) {
  auto j = Parse(text);
  if (!j || !(j->is_array() || j->is_null())) return false;
  r->clear();
  if (j->is_null()) return true;
  for (const auto& o : *j) {
    records::QuerySample s;
    if (o.is_object()) Read(o, &s);
    r->push_back(std::move(s));
  }
  return true;
}

bool FromJsonData(const std::string& text, std::vector<Agent>* r) { return ReadData(text, r); }
bool FromJsonData(const std::string& text, std::vector<Command>* r) { return ReadData(text, r); }
bool FromJsonData(const std::string& text, std::vector<Host>* r) { return ReadData(text, r); }

}  // namespace qv::api
