#include "analytics/sampler.h"

#include "containers/list.h"
#include "log/log.h"

namespace qv::analytics {

void SampleOutcomes::Count(SampleState s, uint64_t n) {
  const auto i = static_cast<size_t>(s);
  if (i >= kSampleStates) {
    log::Warnln("Unknown Sample status sent to TrackDroppedSamples", static_cast<int>(i));
    return;
  }
  totals_[i].fetch_add(n, std::memory_order_relaxed);
}

bool QueueQueryDigest(records::Query q, Channel<records::Query>& digests) {
  return digests.TrySend(std::move(q));
}

std::vector<std::unique_ptr<Filter>> DefaultSampleFilters(
    double minFamilyTime, std::vector<std::unique_ptr<Filter>>& fromOptions, double interval,
    int sampleSlots, int rateLimit, Error* err) {
  std::vector<std::unique_ptr<Filter>> fs;
  if (minFamilyTime > 0) fs.push_back(std::make_unique<LongRunningFilter>(minFamilyTime));
  fs.push_back(std::make_unique<EligibleFilter>());
  for (auto& f : fromOptions) fs.push_back(std::move(f));
  fromOptions.clear();
  auto p = probability::New(interval, sampleSlots, err);
  if (!p) return {};
  fs.push_back(std::move(p));
  fs.push_back(std::make_unique<ErrorFilter>());
  fs.push_back(limit::New(rateLimit));
  return fs;
}

namespace {

double Seconds(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(d).count()) +
         static_cast<double>((d % std::chrono::seconds(1)).count()) * 1e-9;
}

}  // namespace

void SampleStats(EventQueue& inbound, Channel<records::Query>& apiQuery,
                 Channel<records::QuerySample>* samples, SampleOutcomes& outcomes,
                 SamplerSetup setup) {
  containers::Lru queriesByTime(static_cast<uint32_t>(std::max<int64_t>(1, setup.maxQuerySlots)));
  FilterChain chain(std::move(setup.filters));
  std::vector<query::QueryEventRef> batch;
  while (inbound.RecvBatch(&batch, 256)) {
    // One reading of the clock per batch: a batch is taken in microseconds,
    // and the chain counts in seconds and minutes.
    const Clock::time_point now = setup.now();
    for (auto& ref : batch) {
      query::QueryEvent& e = *ref;
      if (e.IsBlacklisted()) continue;
      const uint64_t id = e.QueryID();
      // A family not seen lately: offered for upload, and logged when it
      // enters the list with nothing evicted.
      // A family seen lately only moves to the back of the list.
      if (!e.Digest().empty() && !queriesByTime.Touch(id)) {
        // A full queue (a backend slower than the new families, or none)
        // discards the digest: it is not copied for nothing.
        bool sent = false;
        if (!apiQuery.FullHint()) {
          records::Query q;
          q.Id = id;
          q.Digest = e.Digest();
          sent = QueueQueryDigest(std::move(q), apiQuery);
        }
        if (sent) {
          outcomes.Count(SampleState::kDigestSent);
          auto pushed = queriesByTime.Push(id);
          if (pushed.status == containers::PushStatus::PushNew && setup.queryLog) {
            if (!setup.queryLog->Log(e)) outcomes.Count(SampleState::kQueryLogDropped);
          }
        } else {
          outcomes.Count(SampleState::kDigestDiscarded);
        }
      }
      if (!samples) continue;
      const Result r = chain.Check(now, e);
      if (r.Important()) outcomes.Count(SampleState::kSampleImportant);
      if (r.Audit()) outcomes.Count(SampleState::kSampleAudit);
      if (r.RateLimited()) outcomes.Count(SampleState::kSampleRateLimited);
      if (r.Drop()) {
        outcomes.Count(SampleState::kSampleDropped);
        continue;
      }
      if (!r.Sample()) continue;
      // A full samples queue (no metrics agent reading them) would refuse
      // it: the text is not rendered for nothing. (At debug level it is,
      // for the lines below.)
      if (samples->FullHint() && log::CurrentLevel() < log::DEBUG) {
        outcomes.Count(SampleState::kSampleFailedSend);
        continue;
      }
      std::string text = e.Text();
      if (text.empty()) continue;
      records::QuerySample s;
      const int64_t limit = r.Important() ? setup.maxImportantSampleLength : setup.maxSampleLength;
      if (limit > 0 && static_cast<int64_t>(text.size()) > limit) {
        text.resize(static_cast<size_t>(limit));
        s.Truncated = true;
        if (r.Important()) {
          log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.",
                      id, e.Action());
        } else {
          log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id,
                      e.Action());
        }
      } else {
        log::Debugf("capturing sample for {:016x}/{}", id, e.Action());
      }
      s.Query = id;
      s.Database = e.Database();
      s.User = e.User();
      s.Origin = e.Origin();
      s.Host = setup.hostID;
      s.Ts = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(e.GetTimestamp().time_since_epoch())
              .count());
      s.Latency = Seconds(e.GetDuration());
      s.Text = std::move(text);
      s.SampleError = e.Error();
      s.SampleWarnings = e.Warnings();
      s.ConnectionId = e.ConnectionId();
      if (samples->TrySend(std::move(s))) {
        outcomes.Count(SampleState::kSampleSent);
      } else {
        log::Debugf("unable to send sample for {:016x}/{}", id, e.Action());
        outcomes.Count(SampleState::kSampleFailedSend);
      }
    }
    batch.clear();
  }
}

}  // namespace qv::analytics
