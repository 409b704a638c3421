/*
 * Turns the steps of a distributed run into Redis commands and their replies into entries, counts
 * or errors. Work goes in through Commit, whose script queues children, reports and rows and
 * acknowledges the execution that produced them; it comes out through Take or Reclaim, which share
 * the parsers at the top. Create has to run before the first Take, because the read names a
 * consumer group that must exist. Take and Reclaim use the caller's connection, while the other
 * calls borrow one from a pool. An object holds only its place, id and key prefix, so what
 * processes share about a run lives in Redis.
 */
#include "spider_engine/task/run/redis_run.h"

#include <fmt/format.h>

#include <charconv>

#include "global_var/settings.h"
#include "spider_engine/chrome_action/component/user_action/user_action.h"

namespace trawlmate::spider_engine::task::run {

namespace {

using client::redis::Reply;

// Every host in back-off in some process of the cluster: host -> the end of its back-off
// (Unix milliseconds).
const std::string kBackOffs = "trawlmate:backoffs";

// Reads a flat HGETALL reply: host, end, host, end. An error reply is not an array and holds
// nothing, so a failed read of the back-offs does not stop the take that carried it. With now at
// 1000 and an end of 4500, the host is held for 3500 ms, or for MaxBackOff if that is shorter.
void HoldHostsInBackOff(const Reply& hash) {
  if (hash.type != Reply::Type::kArray) return;
  // Wall-clock time, because the ends were written by other processes; a clock running two seconds
  // ahead here shortens each hold by two seconds.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          utils::clock::Now().time_since_epoch())
                          .count();
  for (size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
    int64_t until = 0;
    const std::string& text = hash.elements[i + 1].str;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), until);
    // Ended entries do turn up here: the expiry covers the hash as a whole, so a host's old end
    // stays while newer publications keep the hash alive.
    if (ec != std::errc() || until <= now) continue;
    // No longer than a back-off of ours could be, whatever the entry says.
    const auto wait = std::min<utils::clock::Duration>(std::chrono::milliseconds(until - now),
                                                       global_var::MaxBackOff);
    chrome_action::component::user_action::HoldHost(hash.elements[i].str, wait);
  }
}

// KEYS: work, deltas, rows, offered, count. ARGV: group, the id to acknowledge (empty: none),
// the key lifetime in seconds, then four per step: kind, key, payload, begun report.
constexpr const char* kCommitScript = R"lua(
if ARGV[2] ~= '' then
  if redis.call('XACK', KEYS[1], ARGV[1], ARGV[2]) == 0 then return -1 end
  redis.call('HINCRBY', KEYS[5], 'acked', 1)
end
local added = 0
for i = 4, #ARGV, 4 do
  local kind = ARGV[i]
  if kind == 'c' then
    if ARGV[i + 1] == '' or redis.call('SADD', KEYS[4], ARGV[i + 1]) == 1 then
      local n = redis.call('HINCRBY', KEYS[5], 'begun', 1)
      redis.call('HINCRBY', KEYS[5], 'added', 1)
      redis.call('XADD', KEYS[1], '*', 'm', ARGV[i + 2], 'n', n)
      redis.call('XADD', KEYS[2], '*', 'm', ARGV[i + 3], 'n', n)
      added = added + 1
    end
  elseif kind == 'l' then
    if ARGV[i + 1] == '' or redis.call('SADD', KEYS[4], ARGV[i + 1]) == 1 then
      redis.call('HINCRBY', KEYS[5], 'added', 1)
      redis.call('XADD', KEYS[1], '*', 'm', ARGV[i + 2], 'n', 0)
      added = added + 1
    end
  elseif kind == 'b' then
    local n = redis.call('HINCRBY', KEYS[5], 'begun', 1)
    redis.call('XADD', KEYS[2], '*', 'm', ARGV[i + 2], 'n', n)
  elseif kind == 'f' then
    redis.call('HINCRBY', KEYS[5], 'finished', 1)
    redis.call('XADD', KEYS[2], '*', 'm', ARGV[i + 2])
  elseif kind == 'd' then
    redis.call('XADD', KEYS[2], '*', 'm', ARGV[i + 2])
  elseif kind == 'r' then
    redis.call('XADD', KEYS[3], '*', 'm', ARGV[i + 2])
  end
end
-- The coordinator waits for a mark that every execution queued so far is acknowledged.
if ARGV[2] ~= '' then
  local c = redis.call('HMGET', KEYS[5], 'added', 'acked')
  if c[1] == c[2] then redis.call('XADD', KEYS[2], '*', 'idle', '1') end
end
for k = 1, #KEYS do redis.call('EXPIRE', KEYS[k], ARGV[3]) end
return added
)lua";

// A failed reply of a pipeline as an error of the call.
Error ReplyError(const Reply& r) {
  if (r.error()) return Error::Msg("[Redis] " + r.str);
  return Error();
}

// HMGET returns numbers as strings and an absent field as nil. Nil, unreadable text and a number
// too large for the type all give 0.
int64_t ToInt(const Reply& r) {
  if (r.type == Reply::Type::kInteger) return r.integer;
  if (r.type == Reply::Type::kString) {
    try {
      return std::stoll(r.str);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// Both callers ask Redis for one entry at a time, so looking only at the front loses nothing.
std::optional<Taken> FirstTaken(const std::vector<StreamEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  Taken t;
  t.id = entries.front().id;
  t.message = entries.front().Field("m");
  // Loops are queued with n = 0, and a missing field is an empty string, which strtol also reads
  // as 0.
  t.n = static_cast<int32_t>(std::strtol(entries.front().Field("n").c_str(), nullptr, 10));
  return t;
}

// Takes the [[id, [field, value, ...]], ...] part that XREADGROUP and XAUTOCLAIM replies have in
// common. An entry whose fields are not an array is kept with no fields, so its id still reaches
// the caller.
void AppendEntries(const Reply& list, const std::string& stream, std::vector<StreamEntry>& out) {
  if (list.type != Reply::Type::kArray) return;
  for (const Reply& e : list.elements) {
    if (e.type != Reply::Type::kArray || e.elements.size() < 2) continue;
    StreamEntry entry{stream, e.elements[0].str, {}};
    const Reply& fields = e.elements[1];
    if (fields.type == Reply::Type::kArray) {
      for (size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
        entry.fields.emplace_back(fields.elements[i].str, fields.elements[i + 1].str);
      }
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace

std::string StreamEntry::Field(const char* field) const {
  for (const auto& [k, v] : fields) {
    if (k == field) return v;
  }
  return "";
}

// A blocking read that times out answers nil instead of an array, which gives an empty list and
// not an error.
std::vector<StreamEntry> ReadEntries(const Reply& reply) {
  std::vector<StreamEntry> out;
  if (reply.type != Reply::Type::kArray) return out;
  for (const Reply& stream : reply.elements) {
    if (stream.type != Reply::Type::kArray || stream.elements.size() < 2) continue;
    AppendEntries(stream.elements[1], stream.elements[0].str, out);
  }
  return out;
}

// The prefix is built from the member id_, since the parameter has been moved from by then; this
// relies on id_ being declared before prefix_.
RedisRun::RedisRun(RedisPlace place, std::string id)
    : place_(std::move(place)), id_(std::move(id)), prefix_("trawlmate:run:{" + id_ + "}:") {}

std::string RedisRun::Key(const char* part) const { return prefix_ + part; }

// The group starts at "0" so that it also delivers entries added before it existed, and MKSTREAM
// creates the still empty stream. The run is listed last, after its group and meta have been set
// up. The first heartbeat lasts 10 seconds, so Beat has to follow within that time.
Error RedisRun::Create(const std::string& tag, int workers, const std::string& title) {
  auto c = place_.redis->Take();
  if (c.err) return c.err;
  const std::string ttl = std::to_string(place_.keyTtl.count());
  auto replies = c.value->Pipeline({
      {"XGROUP", "CREATE", Key("work"), kWorkersGroup, "0", "MKSTREAM"},
      {"HSET", Key("meta"), "tag", tag, "workers", std::to_string(workers), "coordinator",
       place_.process, "title", title},
      {"HSET", Key("count"), "begun", "0", "finished", "0", "added", "0", "acked", "0"},
      {"SET", Key("alive"), place_.process, "EX", "10"},
      {"EXPIRE", Key("work"), ttl},
      {"EXPIRE", Key("meta"), ttl},
      {"EXPIRE", Key("count"), ttl},
      {"SADD", kRunsKey, id_},
  });
  if (replies.err) return replies.err;
  // The call can succeed although single commands failed, so each reply is checked. Commands are
  // not rolled back: those around a failed one have taken effect.
  for (const Reply& r : replies.value) {
    if (Error e = ReplyError(r)) return e;
  }
  return Error();
}

// SET brings the key back even after it has lapsed, which EXPIRE would not. Redis rejects a
// lifetime of 0, hence the minimum of 1 ms.
Error RedisRun::Beat(std::chrono::milliseconds ttl) {
  auto c = place_.redis->Take();
  if (c.err) return c.err;
  auto r = c.value->Command(
      {"SET", Key("alive"), place_.process, "PX", std::to_string(std::max<int64_t>(1, ttl.count()))});
  return r.err;
}

Error RedisRun::End(bool failed) {
  auto c = place_.redis->Take();
  if (c.err) return c.err;
  const std::string ttl = std::to_string(place_.keyTtl.count());
  std::vector<std::vector<std::string>> commands{{"SREM", kRunsKey, id_}, {"DEL", Key("alive")}};
  if (failed) commands.push_back({"SET", Key("state"), "failed"});
  // Comes after the SET of "state", which leaves that key without a lifetime. EXPIRE on a key that
  // was never created, such as "steer" in a run nobody steered, does nothing.
  for (const char* part :
       {"work", "deltas", "rows", "offered", "count", "meta", "state", "steer"}) {
    commands.push_back({"EXPIRE", Key(part), ttl});
  }
  auto replies = c.value->Pipeline(commands);
  return replies.err;
}

// Check and write are one script, so no other process can record a stop between them. Only the
// first 8 characters are compared, the length of "stopping", whatever grace follows: with
// "stopping 5000" recorded, asking for "paused" returns "stopping 5000".
Result<std::string> RedisRun::Steer(const std::string& state) {
  // A stop is final: it is never replaced, whichever process asks last.
  static constexpr const char* kSteerScript = R"lua(
local now = redis.call('GET', KEYS[1])
if now and string.sub(now, 1, 8) == 'stopping' then return now end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
return ARGV[1]
)lua";
  auto c = place_.redis->Take();
  if (c.err) return c.err;
  auto r = c.value->Command({"EVAL", kSteerScript, "1", Key("steer"), state,
                             std::to_string(place_.keyTtl.count())});
  if (r.err) return r.err;
  return r.value.str;
}

// The script returns -1 for an entry already acknowledged, otherwise the number of children and
// loops it queued. Two children of which one was offered before give 1, and a hand-off of reports
// alone gives 0; both count as applied. With an empty `ackId` the acknowledgement check is
// skipped.
Result<bool> RedisRun::Commit(const HandOff& handOff, const std::string& ackId) {
  std::vector<std::string> args{"EVAL",       kCommitScript,   "5",
                                Key("work"),  Key("deltas"),   Key("rows"),
                                Key("offered"), Key("count"),  kWorkersGroup,
                                ackId,        std::to_string(place_.keyTtl.count())};
  args.reserve(args.size() + 4 * handOff.ops.size());
  // Every step fills four arguments, used or not, because the script walks ARGV in fours from
  // index 4: the first step is ARGV[4] to ARGV[7], the second ARGV[8] to ARGV[11].
  for (const HandOff::Op& op : handOff.ops) {
    args.emplace_back(1, static_cast<char>(op.kind));
    args.push_back(op.key);
    args.push_back(op.payload);
    args.push_back(op.begun);
  }
  auto c = place_.redis->Take();
  if (c.err) return c.err;
  auto r = c.value->Command(args);
  if (r.err) return r.err;
  return r.value.integer >= 0;
}

// Stores the end rather than the length of the back-off, so a process that reads it late holds the
// host only for what remains. A newer publication for the same host replaces its end.
Error RedisRun::PublishBackOff(client::redis::Pool& redis, const std::string& host,
                               utils::clock::Duration wait) {
  const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
      (utils::clock::Now() + wait).time_since_epoch());
  // The hash lives as long as its longest back-off can.
  const auto life = std::max<utils::clock::Duration>(wait, global_var::MaxBackOff);
  auto c = redis.Take();
  if (c.err) return c.err;
  auto r = c.value->Pipeline(
      {{"HSET", kBackOffs, host, std::to_string(until.count())},
       {"PEXPIRE", kBackOffs,
        std::to_string(std::chrono::ceil<std::chrono::milliseconds>(life).count())}});
  return r.err;
}

// The back-offs are read before the blocking read starts, so one published while this call waits
// is seen at the next take. ">" asks for entries never delivered to the group; the one returned
// stays pending until Commit acknowledges it. In Redis a `block` of 0 waits without limit.
Result<std::optional<Taken>> RedisRun::Take(client::redis::Connection& c,
                                            const std::string& consumer,
                                            std::chrono::milliseconds block) {
  auto r = c.Pipeline({{"HGETALL", kBackOffs},
                       {"XREADGROUP", "GROUP", kWorkersGroup, consumer, "COUNT", "1", "BLOCK",
                        std::to_string(block.count()), "STREAMS", Key("work"), ">"}});
  if (r.err) return r.err;
  HoldHostsInBackOff(r.value[0]);
  // Without this check an error reply, such as one for a missing group, would look like an empty
  // stream.
  if (r.value[1].type == Reply::Type::kError) return Error::Msg(r.value[1].str);
  return FirstTaken(ReadEntries(r.value[1]));
}

// Each scan starts again at "0-0"; claiming resets an entry's idle time, so the next scan passes
// over it until another lease has gone by.
Result<std::optional<Taken>> RedisRun::Reclaim(client::redis::Connection& c,
                                               const std::string& consumer) {
  auto r = c.Command({"XAUTOCLAIM", Key("work"), kWorkersGroup, consumer,
                      std::to_string(place_.lease.count()), "0-0", "COUNT", "1"});
  if (r.err) return r.err;
  std::vector<StreamEntry> entries;
  // Element 0 is the cursor for a further scan, which is not used; the claimed entries are element
  // 1.
  if (r.value.type == Reply::Type::kArray && r.value.elements.size() >= 2) {
    AppendEntries(r.value.elements[1], Key("work"), entries);
  }
  return FirstTaken(entries);
}

// Claiming resets the idle time that Reclaim compares with the lease, so this has to be repeated
// well within the lease. The minimum idle time of 0 lets the claim apply to entries just renewed,
// and JUSTID leaves out their contents. XCLAIM needs at least one id, hence the early return.
Error RedisRun::Renew(const std::string& consumer, const std::vector<std::string>& ids) {
  if (ids.empty()) return Error();
  std::vector<std::string> args{"XCLAIM", Key("work"), kWorkersGroup, consumer, "0"};
  args.insert(args.end(), ids.begin(), ids.end());
  args.push_back("JUSTID");
  auto c = place_.redis->Take();
  if (c.err) return c.err;
  return c.value->Command(args).err;
}

// The fields are asked for in the order RunCounts declares them. An absent field counts as 0; the
// error is for a reply of the wrong shape.
Result<RunCounts> RedisRun::Counts() {
  auto c = place_.redis->Take();
  if (c.err) return c.err;
  auto r = c.value->Command({"HMGET", Key("count"), "begun", "finished", "added", "acked"});
  if (r.err) return r.err;
  if (r.value.type != Reply::Type::kArray || r.value.elements.size() != 4) {
    return Error::Of(ErrorKind::kMalformed, "[Redis] the run's counts are missing");
  }
  const auto& e = r.value.elements;
  return RunCounts{ToInt(e[0]), ToInt(e[1]), ToInt(e[2]), ToInt(e[3])};
}

}  // namespace trawlmate::spider_engine::task::run
