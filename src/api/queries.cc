#include "api/queries.h"

#include <algorithm>

#include "api/checkin.h"
#include "api/client.h"
#include "log/log.h"

namespace qv::api {

namespace {
std::atomic<uint64_t> dropped{0};
}  // namespace

uint64_t DigestsDropped() { return dropped.load(std::memory_order_relaxed); }

bool flushQueries(Client* client, const std::vector<records::Query>& queries) {
  if (queries.empty()) return true;
  if (log::CurrentLevel() >= log::DEBUG) {
    for (const auto& q : queries) log::Debugf("-> QueryAPI: {:x}", q.Id);
  }
  if (Error err = client->Queries.BulkCreate(queries)) {
    // A backend that is down fails every pass: the first failure, then
    // one line a minute.
    static log::Repeats repeats;
    uint64_t held = 0;
    if (repeats.Take(&held)) log::Warnln("error sending queries to the API:", err.Text() + log::HeldBackText(held));
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", queries.size());
  return true;
}

void SendDigestsToAPI(Client* client, int64_t obfuscation, size_t queueSize,
                      Channel<records::Query>& inbound, Channel<Ticker::Time>& tick,
                      Channel<int>* quit) {
  queueSize = std::max<size_t>(queueSize, 1);
  std::vector<records::Query> batch;  // kept records first, then this pass's
  batch.reserve(queueSize);
  auto take = [&](records::Query q) {
    if (obfuscation >= 2) q.Digest.clear();
    batch.push_back(std::move(q));
  };
  // Sends the batch, at most queueSize records: the oldest kept ones make
  // room for new ones. What the backend did not take is kept for the next
  // pass.
  auto pass = [&] {
    if (batch.size() > queueSize) {
      const size_t extra = batch.size() - queueSize;
      batch.erase(batch.begin(), batch.begin() + static_cast<long>(extra));
      dropped.fetch_add(extra, std::memory_order_relaxed);
    }
    if (flushQueries(client, batch)) batch.clear();
  };
  for (;;) {
    // The end of the ticks (shutdown) makes one last pass at once.
    const bool ticked = tick.Recv().has_value();
    if (ticked) Update("sendDigestsToAPI", TaskState::kOK, "");
    size_t taken = 0;
    bool closed = false;
    records::Query q;
    while (taken < queueSize) {
      auto st = inbound.TryRecv(&q);
      if (st == Channel<records::Query>::Status::Empty) break;
      if (st == Channel<records::Query>::Status::Closed) {
        closed = true;
        break;
      }
      take(std::move(q));
      ++taken;
    }
    pass();
    if (closed || !ticked) {
      if (quit) quit->Send(1);
      return;
    }
  }
}

}  // namespace qv::api
