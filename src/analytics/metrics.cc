#include "analytics/metrics.h"
#include "core/thread.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <thread>
#include <unordered_map>


#include "analytics/settings.h"
#include "containers/string_table.h"
#include "core/text.h"
#include "log/log.h"

namespace qv::analytics {

using telemetry::ScrubMetricNameComponent;
using TimePoint = std::chrono::system_clock::time_point;

namespace {
// How long the dropping fan-out waits for a full queue's reader to take
// something (in naps of kGraceNap) before it drops what does not fit.
constexpr auto kGraceNap = std::chrono::microseconds(200);
constexpr auto kMaxGrace = std::chrono::milliseconds(100);
}  // namespace

std::vector<std::shared_ptr<EventQueue>> FanOut(EventQueue& in, int size, size_t buffer, bool block,
                                                std::atomic<uint64_t>* dropped, Thread* worker) {
  std::vector<std::shared_ptr<EventQueue>> outs;
  for (int i = 0; i < size; ++i) outs.push_back(std::make_shared<EventQueue>(buffer));
  *worker = Thread("fanout", [&in, outs, block, buffer, dropped] {
    // Events move in batches: one lock per queue per batch, not per event.
    std::vector<query::QueryEventRef> batch;
    size_t max = std::max<size_t>(buffer, 1);
    batch.reserve(max);
    // A full queue often only means that its reader has not run yet or is
    // busy for a moment (the agent runs on one processor by default, shared
    // with whatever else the host runs; readers nap): the fan-out waits while
    // the reader keeps taking events, and drops what does not fit only once
    // it took nothing for kMaxGrace. Such a reader is stalled: it gets no
    // more grace until it takes events again, so it holds the fan-out only
    // once.
    std::vector<bool> stalled(outs.size(), false);
    auto lastWarn = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    auto deliver = [&](size_t k, auto first, auto last) {
      EventQueue& o = *outs[k];
      if (block) {
        o.SendAll(first, last);
        return;
      }
      auto size = static_cast<size_t>(last - first);
      size_t sent = o.TrySendAll(first, last);
      if (stalled[k]) {
        if (sent > 0) stalled[k] = false;
      } else if (sent < size) {
        auto deadline = std::chrono::steady_clock::now() + kMaxGrace;
        while (sent < size && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(kGraceNap);
          size_t more = o.TrySendAll(first + static_cast<long>(sent), last);
          if (more > 0) deadline = std::chrono::steady_clock::now() + kMaxGrace;
          sent += more;
        }
        stalled[k] = sent < size;
      }
      if (sent < size) {
        for (size_t i = sent; i < size; ++i) log::Debug("Fanout did not write to channel!");
        uint64_t total = dropped->fetch_add(size - sent, std::memory_order_relaxed) + size - sent;
        auto now = std::chrono::steady_clock::now();
        if (now - lastWarn >= std::chrono::minutes(1)) {
          lastWarn = now;
          log::Warnf("fan-out: a consumer of query events does not keep up; {} events dropped so "
                     "far (counted in the agent's queries_dropped metric)",
                     total);
        }
      }
    };
    // Every queue but the last gets copies; the last gets the batch's own
    // references (one reference count change less per event).
    while (in.RecvBatch(&batch, max)) {
      for (size_t k = 0; k + 1 < outs.size(); ++k) deliver(k, batch.begin(), batch.end());
      if (!outs.empty()) {
        deliver(outs.size() - 1, std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
      }
      batch.clear();
    }
    for (auto& o : outs) o->Close();
  });
  return outs;
}

familyStats::EventFacts familyStats::EventFacts::Of(const query::QueryEvent& e) {
  EventFacts f;
  f.duration = e.GetDuration().count();
  f.affectedRows = e.AffectedRows();
  f.warnings = e.Warnings();
  f.slow = e.SlowQueryFlag();
  f.badIndex = e.BadIndexFlag();
  f.noIndex = e.NoIndexFlag();
  const std::string& err = e.Error();
  if (!err.empty()) f.errorCode = ScrubMetricNameComponent(err);
  return f;
}

namespace {

// Accumulate's work, inlined into the per-event loop (one call per group
// and event).
[[gnu::always_inline]] inline void AddFacts(familyStats& s, const familyStats::EventFacts& f,
                                            bool worthy, bool explain) {
  if (worthy) {
    s.Count++;
    s.Duration += f.duration;
  }
  s.AffectedRows += f.affectedRows;
  if (explain) return;
  s.Warnings += f.warnings;
  if (f.slow) s.SlowFlag++;
  if (f.badIndex) s.NoGoodIndexFlag++;
  if (f.noIndex) s.NoIndexFlag++;
  if (f.errorCode.empty()) return;
  s.TotalErrors++;
  for (auto& e : s.Errors) {
    if (e.code == f.errorCode) {
      e.count++;
      return;
    }
  }
  s.Errors.push_back({f.errorCode, 1});
}

}  // namespace

void familyStats::Accumulate(const query::QueryEvent& e, bool worthy, bool explain) {
  AddFacts(*this, EventFacts::Of(e), worthy, explain);
}

void familyStats::reset() {
  Count = 0;
  Duration = 0;
  Warnings = AffectedRows = NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = 0;
  Errors.clear();
}

void addSpecimens(const std::string& base, familyStats& s, telemetry::Sample& sample,
                  uint64_t scale) {
  const uint64_t f = scale;
  // The names go in ascending order: appended to a sample whose names so
  // far are below `base`, they need no search. (The order only saves time;
  // the sample puts a name out of order in its place.) They are gathered and
  // appended as one run under the base; the suffixes below are in ascending
  // order.
  std::string_view suffixes[9];
  telemetry::Point points[9];
  size_t n = 0;
  auto put = [&](std::string_view suffix, double v) {
    suffixes[n] = suffix;
    points[n++] = telemetry::Point{v, telemetry::kCounter};
  };
  if (s.AffectedRows > 0) put(".affected_rows.tput", static_cast<double>(s.AffectedRows * f));
  if (!s.Errors.empty()) {
    // The errors by code sort between these and the rest.
    sample.AppendUnder(base, suffixes, points, n);
    n = 0;
    for (const auto& e : s.Errors) {
      sample.Append({base, ".errors.", e.code, ".tput"},
                    telemetry::Point{static_cast<double>(e.count * static_cast<uint32_t>(f)),
                                     telemetry::kCounter});
    }
  }
  if (s.TotalErrors > 0) put(".errors.tput", static_cast<double>(s.TotalErrors * f));
  if (s.Count > 0) put(".latency_us", static_cast<double>(s.Duration / 1000) / static_cast<double>(s.Count));
  if (s.NoGoodIndexFlag > 0) put(".no_good_index.tput", static_cast<double>(s.NoGoodIndexFlag * f));
  if (s.NoIndexFlag > 0) put(".no_index.tput", static_cast<double>(s.NoIndexFlag * f));
  if (s.SlowFlag > 0) put(".slow.tput", static_cast<double>(s.SlowFlag * f));
  if (s.Count > 0) {
    put(".time_us", static_cast<double>(static_cast<uint64_t>(s.Duration) * f / 1000));
    put(".tput", static_cast<double>(s.Count * f));
  }
  if (s.Warnings > 0) put(".warnings.tput", static_cast<double>(s.Warnings * f));
  sample.AppendUnder(base, suffixes, points, n);
  s.reset();
}

namespace {

// Texts that come off the wire, hashed with the process's random seed.
struct SeededHash {
  uint64_t seed = ProcessHashSeed();
  size_t operator()(const std::string& s) const { return QuickHash(s, seed); }
};

// Groups under cleaned names. The same raw texts (databases, users, verbs,
// callers) come back with nearly every event, so each raw text remembers
// its group: cleaning and the lookup by cleaned name happen once per text, not once
// per event. The memory is forgotten with the idle groups.
//
// The raw texts sit in an open-addressed table (one cache line per lookup
// in the usual case: with thousands of callers, a node-based map missed the
// cache two or three times per event).
struct Groups {
  // By cleaned name. Nodes never move: the events' groups and the sample's
  // order hold pointers to them. Hashed, not ordered: the order of names
  // is the sample's business, and a lookup in an ordered map of thousands
  // of callers compared a dozen names. The names come off the wire: they
  // are hashed with the process's random seed.
  std::unordered_map<std::string, familyStats, SeededHash> byName;
  const Groups* owner = nullptr;  // identifies the kind of group (set by the state)
  // Whether the last text is remembered: for the kinds of group whose text
  // rarely changes from one event to the next (not the callers, which
  // interleave by the thousand on a busy server).
  bool rememberLast = true;

  // The group of a raw text, or none when it cleans to nothing. The last
  // one found is remembered first: most events repeat their predecessor's
  // database and verb.
  familyStats* Find(std::string_view raw) {
    if (!rememberLast) return Lookup(raw);
    if (lastValid_ && raw == lastRaw_) return last_;
    familyStats* g = Lookup(raw);
    lastRaw_.assign(raw);
    last_ = g;
    lastValid_ = true;
    return g;
  }
  void Prefetch(std::string_view raw) const {
    if (!raw.empty()) groupOf_.Prefetch(raw);
  }
  void Prune() {
    groupOf_.clear();
    lastValid_ = false;
    for (auto it = byName.begin(); it != byName.end();) {
      it = it->second.Idle() ? byName.erase(it) : std::next(it);
    }
  }

 private:
  familyStats* Lookup(std::string_view raw) {
    if (familyStats** g = groupOf_.Find(raw)) return *g;
    std::string name = ScrubMetricNameComponent(raw);
    if (name.empty()) return groupOf_.Put(raw, nullptr);
    auto it = byName.try_emplace(std::move(name)).first;
    it->second.name = &it->first;
    it->second.owner = owner;
    return groupOf_.Put(raw, &it->second);
  }

  containers::StringTable<familyStats*> groupOf_;
  std::string lastRaw_;
  familyStats* last_ = nullptr;
  bool lastValid_ = false;
};

// A family's statistics by query id: an open-addressed index (at most half
// full, so a lookup is usually one slot) over statistics that never move
// until Prune (the per-second sample holds pointers to them). With tens of
// thousands of families a node-based map missed the cache twice per event.
// Ids are hashes of texts that come off the wire: their slots are chosen
// with the process's random seed, so that nobody can make them collide.
class FamilyTable {
 public:
  familyStats& operator[](uint64_t id) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(id);
    while (slots_[i].stats != nullptr) {
      if (slots_[i].id == id) return *slots_[i].stats;
      i = (i + 1) & mask_;
    }
    all_.push_back(std::make_unique<familyStats>());
    all_.back()->id = id;
    slots_[i] = {id, all_.back().get()};
    ++size_;
    return *slots_[i].stats;
  }
  // Starts fetching the slot where id's search begins.
  void Prefetch(uint64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(id)]);
  }
  bool empty() const { return size_ == 0; }
  void Prune() {
    std::erase_if(all_, [](const std::unique_ptr<familyStats>& f) { return f->Idle(); });
    Rebuild(slots_.size());
  }

 private:
  struct Slot {
    uint64_t id = 0;
    familyStats* stats = nullptr;  // null: free
  };
  size_t Home(uint64_t id) const {
    return static_cast<size_t>(((id ^ seed_) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  void Grow() { Rebuild(slots_.empty() ? 64 : slots_.size() * 2); }
  void Rebuild(size_t cap) {
    while (cap > 64 && all_.size() * 4 < cap) cap /= 2;  // shrinks after a prune
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    size_ = all_.size();
    for (const auto& f : all_) {
      size_t i = Home(f->id);
      while (slots_[i].stats != nullptr) i = (i + 1) & mask_;
      slots_[i] = {f->id, f.get()};
    }
  }

  const uint64_t seed_ = ProcessHashSeed();
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  std::vector<std::unique_ptr<familyStats>> all_;
};

// Groups written into a sample between two intakes of events.
constexpr size_t kEmitSlice = 1024;

struct MetricsState {
  const MetricsSettings& set;
  const std::atomic<uint64_t>* fanOutDropped;  // may be null
  FamilyTable familyQuery, familyExecute, familyPrepare, familyClose;
  familyStats queryTotals;
  Groups databases, users, verbs, callers;
  std::map<std::pair<std::string, std::string>, familyStats> tags;
  familyStats perTagTotals;
  uint64_t queriesSeen = 0;
  std::vector<familyStats*> scratch_;
  std::string qpsMetricName = "agents." + set.agentMetricName + ".queries.tput";
  std::string droppedMetricName = "agents." + set.agentMetricName + ".queries_dropped.tput";
  // The groups updated since the last sample, each once.
  std::vector<familyStats*> touched_;
  // Every group that has been in a sample and not pruned since, in the
  // order of their names; and the scratch of Emit's merge.
  std::vector<familyStats*> ordered_, fresh_, merged_;

  MetricsState(const MetricsSettings& settings, const std::atomic<uint64_t>* dropped)
      : set(settings), fanOutDropped(dropped) {
    for (Groups* g : {&databases, &users, &verbs, &callers}) g->owner = g;
    callers.rememberLast = false;
  }

  // The caller's host of an event: its origin without the port.
  static std::string_view CallerOf(const query::QueryEvent& e) {
    std::string_view origin = e.Origin();
    if (origin.empty()) return origin;
    if (origin[0] == '[') {
      auto close = origin.find(']');
      if (close != std::string_view::npos && close > 0) return origin.substr(1, close - 1);
    } else if (auto colon = origin.find(':'); colon != std::string_view::npos) {
      return origin.substr(0, colon);
    }
    return origin;
  }

  // The callers' groups by the origin serials of the events: the events of
  // a connection name one caller, so its group is found by its text once
  // per connection (while it stays in its slot), not for every event.
  // Forgotten with the groups (Prune). Connections take consecutive
  // serials, so up to as many open connections as slots never share one
  // (past that, connections served in turn would push each other out at
  // every event): room for four times the default connection limit, in
  // 512 KB.
  static constexpr size_t kCallerSlots = 32768;  // a power of two
  struct CallerSlot {
    uint64_t serial = 0;
    familyStats* group = nullptr;
  };
  std::vector<CallerSlot> callerSlots_;

  familyStats* CallerGroup(const query::QueryEvent& e) {
    const uint64_t serial = e.OriginSerial();
    if (serial == 0) return CallerByAddress(e);
    if (callerSlots_.empty()) callerSlots_.resize(kCallerSlots);
    CallerSlot& s = callerSlots_[serial & (kCallerSlots - 1)];
    if (s.serial != serial) s = {serial, CallerByAddress(e)};
    return s.group;
  }

  // The callers' groups by the events' CallerAddress, for the connections
  // the serials' slots do not know: with many more callers than connections
  // kept, a connection makes few events, and every one of them would find
  // its group by its text (hashed, and found among slots of 56 bytes,
  // mostly out of the caches); a number is found among slots of 16.
  // Forgotten with the groups (Prune).
  struct AddressSlot {
    uint64_t address = 0;  // 0: free
    familyStats* group = nullptr;
  };
  std::vector<AddressSlot> addressSlots_;
  size_t addressCount_ = 0;
  const uint64_t addressSeed_ = ProcessHashSeed();  // addresses come off the wire

  size_t AddressHome(uint64_t a) const {
    return static_cast<size_t>(((a ^ addressSeed_) * 0x9E3779B97F4A7C15ull) >> 32) &
           (addressSlots_.size() - 1);
  }
  familyStats* CallerByAddress(const query::QueryEvent& e) {
    const uint64_t a = e.CallerAddress();
    if (a == 0) return CallerByText(e);
    if ((addressCount_ + 1) * 2 > addressSlots_.size()) GrowAddresses();
    const size_t mask = addressSlots_.size() - 1;
    size_t i = AddressHome(a);
    while (addressSlots_[i].address != 0) {
      if (addressSlots_[i].address == a) return addressSlots_[i].group;
      i = (i + 1) & mask;
    }
    familyStats* g = CallerByText(e);
    addressSlots_[i] = {a, g};
    ++addressCount_;
    return g;
  }
  void GrowAddresses() {
    std::vector<AddressSlot> old = std::move(addressSlots_);
    addressSlots_.assign(old.empty() ? 1024 : old.size() * 2, AddressSlot{});
    const size_t mask = addressSlots_.size() - 1;
    for (const AddressSlot& s : old) {
      if (s.address == 0) continue;
      size_t i = AddressHome(s.address);
      while (addressSlots_[i].address != 0) i = (i + 1) & mask;
      addressSlots_[i] = s;
    }
  }
  familyStats* CallerByText(const query::QueryEvent& e) {
    const std::string_view raw = CallerOf(e);
    return raw.empty() ? nullptr : callers.Find(raw);
  }

  // Fetches ahead what OnEvent(e) will look up in the largest tables.
  void Prefetch(const query::QueryEvent& e) const {
    if (!set.disableCallerMetrics) {
      const uint64_t serial = e.OriginSerial();
      if (serial != 0 && !callerSlots_.empty()) {
        __builtin_prefetch(&callerSlots_[serial & (kCallerSlots - 1)]);
      } else {
        callers.Prefetch(CallerOf(e));
      }
    }
    if (const FamilyTable* fam = TableOf(FamilyLetter(e))) fam->Prefetch(e.QueryID());
  }

  // The table of a family letter (FamilyLetter), or null for none.
  FamilyTable* TableOf(char letter) {
    switch (letter) {
      case 'c': return &familyClose;
      case 'e': return &familyExecute;
      case 'p': return &familyPrepare;
      case 'q': return &familyQuery;
      default: return nullptr;
    }
  }
  const FamilyTable* TableOf(char letter) const {
    return const_cast<MetricsState*>(this)->TableOf(letter);
  }

  bool FamiliesEmpty() const {
    return familyQuery.empty() && familyExecute.empty() && familyPrepare.empty() &&
           familyClose.empty();
  }

  void OnEvent(query::QueryEvent& e) {
    const char letter = FamilyLetter(e);  // 0 for a blacklisted event too
    FamilyTable* fam = TableOf(letter);
    if (!fam) return;
    const uint64_t id = e.QueryID();
    const bool worthy = CountsAsOperation(e, letter, set.minimumDuration);
    // The groups this event updates: a fixed few in place, then those of
    // its tags (in scratch_).
    familyStats* fixed[6];
    size_t fixedCount = 0;
    fixed[fixedCount++] = &queryTotals;
    familyStats& f = (*fam)[id];
    f.family = letter;
    f.id = id;
    fixed[fixedCount++] = &f;
    queriesSeen++;
    auto group = [&](Groups& g, std::string_view raw) {
      if (raw.empty()) return;
      if (familyStats* f = g.Find(raw)) fixed[fixedCount++] = f;
    };
    if (!set.disableDbMetrics) group(databases, e.Database());
    if (!set.disableUserMetrics) group(users, e.User());
    if (!set.disableCallerMetrics) {
      if (familyStats* c = CallerGroup(e)) fixed[fixedCount++] = c;
    }
    group(verbs, e.Verb());
    std::vector<familyStats*>& tagGroups = scratch_;
    tagGroups.clear();
    bool explain = false, tagged = false;
    const auto& tagList = e.Tags();
    for (const auto& t : tagList) {
      if (t.Name == "qvopts" && t.Value == "sampleexplain") {
        explain = true;
        break;
      }
      tagged = true;
    }
    if (tagged && !explain && !set.disableTagging) {
      bool any = false;
      for (const auto& t : tagList) {
        std::string n = ScrubMetricNameComponent(t.Name), v = ScrubMetricNameComponent(t.Value);
        if (n.empty() || v.empty()) continue;
        auto it = tags.try_emplace({n, v}).first;
        it->second.tag = &it->first;
        tagGroups.push_back(&it->second);
        any = true;
      }
      if (any) tagGroups.push_back(&perTagTotals);
    }
    const auto facts = familyStats::EventFacts::Of(e);
    for (size_t i = 0; i < fixedCount; ++i) Update(*fixed[i], facts, worthy, explain);
    for (familyStats* g : tagGroups) Update(*g, facts, worthy, explain);
  }

  [[gnu::always_inline]] void Update(familyStats& g, const familyStats::EventFacts& facts,
                                     bool worthy, bool explain) {
    if (!g.touched) {
      g.touched = true;
      touched_.push_back(&g);
    }
    AddFacts(g, facts, worthy, explain);
  }

  // Builds the sample of the past second; false when there is nothing to
  // send. Only the groups this second touched are visited: the work follows
  // the traffic, not the number of families and callers known.
  //
  // A large sample takes a while to build: every kEmitSlice groups, `between`
  // lets events in (they count towards the next second), so that the
  // fan-out never sees this task stop taking events.
  template <typename Between>
  bool Emit(TimePoint t, uint64_t hostID, bool dryRun, telemetry::Sample* out, Between&& between) {
    if (touched_.empty() && !dryRun) return false;
    telemetry::Sample s(hostID, telemetry::FromTime(t));
    // Groups touched while this sample is built join the list behind the
    // ones of this second: only the first `n` are this second's.
    const size_t n = touched_.size();
    // The sample's names in ascending order, so that each is appended
    // without a search: the agent's own count first ("agents." sorts before
    // "host."; its value is set at the end), then the groups in the order of
    // their names' common start. A group's names then nearly always sort
    // between its start and the next group's, as '.' sorts before every byte
    // a cleaned name component holds; the few that do not (a start that is
    // a whole component of another's) are put in their place by the sample.
    //
    // That order is kept from one second to the next: every group that has
    // been in a sample stays in `ordered_` (until it is pruned), and a group
    // new to the samples is merged in. The second's groups are then found
    // by a walk in that order, with no sort of them every second.
    s.Reserve(n * 4 + 2, n * 4 * 40);
    s.Append({qpsMetricName}, telemetry::Point{0, telemetry::kDelta});
    fresh_.clear();
    for (size_t i = 0; i < n; ++i) {
      familyStats* st = touched_[i];
      st->emitNow = true;
      if (st->metricBase.empty()) {
        SetMetricBase(st);
        fresh_.push_back(st);
      }
    }
    if (!fresh_.empty()) {
      std::sort(fresh_.begin(), fresh_.end(), NameOrder);
      merged_.clear();
      merged_.reserve(ordered_.size() + fresh_.size());
      std::merge(ordered_.begin(), ordered_.end(), fresh_.begin(), fresh_.end(),
                 std::back_inserter(merged_), NameOrder);
      ordered_.swap(merged_);
    }
    size_t emitted = 0;
    for (familyStats* st : ordered_) {
      if (!st->emitNow) continue;
      if (++emitted % kEmitSlice == 0) between();
      st->emitNow = false;
      st->touched = false;
      // The totals go out only in a second with counted queries; what else
      // they hold waits for that second.
      if ((st == &queryTotals || st == &perTagTotals) && st->Count == 0) continue;
      addSpecimens(st->metricBase, *st, s, set.subsamplingScalingFactor);
    }
    touched_.erase(touched_.begin(), touched_.begin() + static_cast<long>(n));
    if (s.GetNumMetrics() == 1 && !dryRun) return false;
    s.PointAt(0).Value = static_cast<double>(queriesSeen);
    if (uint64_t dropped = fanOutDropped ? fanOutDropped->load(std::memory_order_relaxed) : 0) {
      s.Add({droppedMetricName, static_cast<double>(dropped), telemetry::kDelta});
    }
    *out = std::move(s);
    return true;
  }

  // The order of groups' names (of their common starts).
  static bool NameOrder(const familyStats* a, const familyStats* b) {
    for (int k = 0; k < 3; ++k) {
      if (a->sortKey[k] != b->sortKey[k]) return a->sortKey[k] < b->sortKey[k];
    }
    return a->metricBase < b->metricBase;
  }

  // The common start of a group's metric names, made at its first sample.
  void SetMetricBase(familyStats* st) {
    if (st->metricBase.empty()) {
      if (st == &queryTotals) {
        st->metricBase = "host.totals.queries";
      } else if (st == &perTagTotals) {
        st->metricBase = "host.totals.queries.tagged";
      } else if (st->tag) {
        st->metricBase = "host.queries.tagged." + st->tag->first + "." + st->tag->second;
      } else if (st->name) {
        st->metricBase = (st->owner == &databases ? "host.dbs."
                          : st->owner == &users   ? "host.users."
                          : st->owner == &verbs   ? "host.verbs."
                                                  : "host.callers.") +
                         *st->name;
      } else {
        // "host.queries.<letter>.<id in 16 hex digits>", written by hand:
        // with thousands of new families a second the formatting library's
        // general path cost more than counting their events.
        char hex[16];
        uint64_t id = st->id;
        for (int i = 15; i >= 0; --i, id >>= 4) hex[i] = "0123456789abcdef"[id & 15];
        st->metricBase.assign("host.queries.");
        st->metricBase += st->family;
        st->metricBase += '.';
        st->metricBase.append(hex, sizeof hex);
      }
      // Every base starts with "host.": the key is what follows.
      const std::string& b = st->metricBase;
      for (size_t k = 0; k < 3; ++k) {
        uint64_t w = 0;
        for (size_t i = 0; i < 8; ++i) {
          const size_t at = 5 + k * 8 + i;
          w = w << 8 | (at < b.size() ? static_cast<uint8_t>(b[at]) : 0u);
        }
        st->sortKey[k] = w;
      }
    }
  }

  void Prune() {
    auto prune = [](auto& map) {
      for (auto it = map.begin(); it != map.end();) {
        it = it->second.Idle() ? map.erase(it) : std::next(it);
      }
    };
    // The groups about to go leave the order first (the totals stay).
    std::erase_if(ordered_, [this](const familyStats* st) {
      return st != &queryTotals && st != &perTagTotals && st->Idle();
    });
    familyQuery.Prune();
    familyExecute.Prune();
    familyPrepare.Prune();
    familyClose.Prune();
    verbs.Prune();
    prune(tags);
    databases.Prune();
    users.Prune();
    callers.Prune();
    std::fill(callerSlots_.begin(), callerSlots_.end(), CallerSlot{});
    std::vector<AddressSlot>().swap(addressSlots_);
    addressCount_ = 0;
  }
};

}  // namespace

namespace {
// Events handled between two looks at the tickers.
constexpr size_t kEventBatch = 256;
}  // namespace

void SampleMetrics(const MetricsSettings& settings, EventQueue& inbound,
                   Channel<telemetry::Sample>& outTelemetry, uint64_t hostID,
                   Channel<TimePoint>& sec, Channel<TimePoint>& min, bool dryRun,
                   const CheckinFn& checkin, const std::atomic<uint64_t>* fanOutDropped) {
  MetricsState st(settings, fanOutDropped);
  bool inputOpen = true, minOpen = true;
  telemetry::Ts lastStamp = 0;  // of the last tick's sample
  std::vector<query::QueryEventRef> batch;
  // Takes what waits on the input while a sample is being built.
  auto intake = [&] {
    if (!inputOpen) return;
    if (inbound.TryRecvBatch(&batch, kEventBatch) == EventQueue::Status::Value) {
      for (auto& e : batch) st.OnEvent(*e);
      batch.clear();
    }
  };
  auto emit = [&](TimePoint t) {
    telemetry::Sample s;
    lastStamp = telemetry::FromTime(t);
    if (st.Emit(t, hostID, dryRun, &s, intake)) outTelemetry.Send(std::move(s));
  };
  // Waiting events go first, in batches; the tickers are looked at after
  // every batch, so that a steady stream of events never holds back the
  // second's emission.
  std::vector<Selectable*> watch;
  while (true) {
    bool busy = false;
    if (inputOpen) {
      auto status = inbound.TryRecvBatch(&batch, kEventBatch);
      if (status == EventQueue::Status::Value) {
        // Events were made long ago on another thread and have mostly left
        // the caches: each one is fetched a few events ahead of its use.
        // Then, nearer to its use, what its lookups will touch.
        constexpr size_t kAhead = 8, kLookAhead = 4;
        for (size_t i = 0; i < batch.size(); ++i) {
          if (i + kAhead < batch.size()) {
            const char* next = reinterpret_cast<const char*>(batch[i + kAhead].get());
            for (int off = 0; off < 512; off += 64) __builtin_prefetch(next + off);
          }
          if (i + kLookAhead < batch.size()) st.Prefetch(*batch[i + kLookAhead]);
          st.OnEvent(*batch[i]);
        }
        batch.clear();
        busy = true;
      } else if (status == EventQueue::Status::Closed) {
        // The counts of the last, partial second go out before the task ends,
        // stamped like a tick's: with the end of the second they cover, the
        // next whole second, and never a second already sent (an aggregator
        // keeps one value per metric and second).
        TimePoint end = telemetry::NextBoundary(std::chrono::system_clock::now(), std::chrono::seconds(1));
        if (lastStamp != 0 && telemetry::FromTime(end) <= lastStamp) {
          end = TimePoint(std::chrono::seconds(lastStamp + 1));
        }
        emit(end);
        if (!dryRun) return;
        inputOpen = false;
        busy = true;
      }
    }
    if (sec.ReadyHint()) {
      TimePoint t;
      if (sec.TryRecv(&t) == Channel<TimePoint>::Status::Value) {
        if (!inputOpen && t == TimePoint{}) return;
        if (checkin) checkin("sampleMetrics", TaskState::kOK, "");
        emit(t);
      } else if (sec.Closed()) {
        return;
      }
      busy = true;
    }
    if (minOpen && min.ReadyHint()) {
      TimePoint t;
      if (min.TryRecv(&t) == Channel<TimePoint>::Status::Value) {
        log::Debugln("minute ticker", telemetry::FromTime(t));
        st.Prune();
      } else {
        minOpen = !min.Closed();
      }
      busy = true;
    }
    if (busy) continue;
    watch.clear();
    if (inputOpen) watch.push_back(&inbound);
    watch.push_back(&sec);
    if (minOpen) watch.push_back(&min);
    WaitAny(watch);
  }
}

char FamilyLetter(const query::QueryEvent& e) {
  if (e.IsBlacklisted()) return 0;
  const std::string& action = e.Action();
  if (action.empty()) return 0;
  switch (action[0]) {
    case 'c':
    case 'e':
    case 'p':
    case 'q':
      return action[0];
    default:
      return 0;
  }
}

bool CountsAsOperation(const query::QueryEvent& e, char letter, Duration minimum) {
  return letter == 'c' || (e.GetDuration() > minimum && !e.IsCursorOp());
}

}  // namespace qv::analytics
