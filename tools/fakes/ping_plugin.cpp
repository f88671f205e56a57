#include "fakes/ping_plugin.hpp"

#include <charconv>
#include <utility>
#include <vector>

namespace tle::sim {
namespace {

// A counter's text as a number; none when it is absent or not a whole number (a key set by hand).
std::optional<long long> counter_value(const std::optional<std::string>& text) {
  long long value = 0;
  if (!text) return std::nullopt;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

bool LeafSpaceTracker::counts(const std::string& satellite_serial) const {
  return serial_.empty() || satellite_serial == serial_;
}

void LeafSpaceTracker::update_accepted(const std::string& satellite_serial, const std::string& norad_id,
                                       const std::string& tle) {
  if (!counts(satellite_serial)) return;
  HeldTle held{norad_id, "", ""};
  // The last two non-empty lines are the element lines (a name line may come first).
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= tle.size()) {
    std::size_t end = tle.find('\n', start);
    if (end == std::string::npos) end = tle.size();
    std::string line = tle.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() >= 2) {
    held.line1 = lines[lines.size() - 2];
    held.line2 = lines[lines.size() - 1];
  }
  std::lock_guard<std::mutex> lock(mu_);
  stored_ = std::move(held);
}

std::optional<std::string> LeafSpaceTracker::push_accepted(const std::string& satellite_serial) {
  if (!counts(satellite_serial)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // The MCS pushes the satellite's stored TLE; with none stored the push changes nothing.
  if (stored_) held_ = stored_;
  if (!held_) return std::nullopt;
  return held_->norad_id;
}

std::optional<std::string> LeafSpaceTracker::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_) return std::nullopt;
  return held_->norad_id;
}

std::optional<HeldTle> LeafSpaceTracker::held_tle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

PingPlugin::PingPlugin(RedisOptions redis, PingSettings settings, const LeafSpaceTracker& leafspace,
                       std::string our_norad_id, PingOutput output, BeamModel beam)
    : redis_(std::move(redis)),
      settings_(settings),
      leafspace_(leafspace),
      ours_(std::move(our_norad_id)),
      output_(std::move(output)),
      beam_(std::move(beam)),
      random_(settings.seed ? *settings.seed : std::random_device{}()),
      answer_(settings.reply_probability) {}

void PingPlugin::tick() {
  const RedisOptions& where = redis_.options();
  // Once an INCR has been sent, the ping exists whatever Redis answers: it is printed in any case.
  std::string target;
  std::optional<std::string> tx, rx;
  bool replied = false;
  bool counting = false;
  PingEvent event;
  const auto tell = [&](PingEvent::Kind kind) {
    if (!output_.event) return;
    event.kind = kind;
    event.at = std::chrono::system_clock::now();
    output_.event(event);
  };
  const auto print = [&](const char* kind, PingEvent::Outcome outcome) {
    output_.line("PING", std::string(kind) + " tx=" + tx.value_or("?") + " rx=" + rx.value_or("?") + " (" +
                             target + ")");
    event.outcome = outcome;
    event.tx = counter_value(tx);
    event.rx = counter_value(rx);
    tell(PingEvent::Kind::ping);
  };
  try {
    const RedisReplyValue flag = redis_.command({"GET", "ping:active"});
    if (redis_down_) {
      output_.line("PING", "Redis at " + where.host + ":" + std::to_string(where.port) + " reachable again");
      redis_down_ = false;
    }
    const bool active = !flag.is_nil() && flag.str == "1";
    if (!active) {
      if (active_) {
        output_.line("PING", "ping:active is no longer \"1\": pinging stopped");
        tell(PingEvent::Kind::stopped);
      }
      active_ = false;
      return;
    }
    const auto held_tle = leafspace_.held_tle();
    const auto held = held_tle ? std::optional<std::string>(held_tle->norad_id) : std::nullopt;
    const bool answers = held && !ours_.empty() && *held == ours_;
    event.held = held;
    target = held ? "NORAD " + (held->empty() ? std::string("?") : *held) : "no TLE on LeafSpace";
    if (!active_) {
      output_.line("PING", "ping:active is \"1\": pinging the satellite, LeafSpace holds " + target +
                               (beam_     ? " (the beam decides)"
                                : answers ? " (ours: it answers)"
                                          : " (not ours: silence)"));
      tell(PingEvent::Kind::started);
      active_ = true;
    }
    if (beam_) {
      // The beam's chance, drawn apart from the fixed-probability sequence of scenarios without it.
      const BeamReply beam = held_tle ? beam_(*held_tle, std::chrono::system_clock::now())
                                      : BeamReply{0, "the antenna has no orbit to follow"};
      replied = beam.probability > 0 &&
                std::uniform_real_distribution<double>(0.0, 1.0)(random_) < beam.probability;
      target += "; " + beam.note;
      event.reply_chance = beam.probability;
    } else {
      replied = answers && answer_(random_);
      event.reply_chance = answers ? settings_.reply_probability : 0.0;
    }
    counting = true;
    tx = std::to_string(redis_.command({"INCR", "ping_tx"}).integer);
    if (replied) {
      rx = std::to_string(redis_.command({"INCR", "ping_rx"}).integer);
    } else {
      const RedisReplyValue value = redis_.command({"GET", "ping_rx"});
      rx = value.is_nil() ? "0" : value.str;
    }
    print(replied ? "reply   " : "no reply",
          replied ? PingEvent::Outcome::reply : PingEvent::Outcome::no_reply);
  } catch (const RedisError& e) {
    // A silent ping whose INCR ping_tx was answered is known in full but for the rx it only read.
    if (counting) {
      const bool unsure = replied || !tx;
      print(unsure ? "unsure  " : "no reply",
            unsure ? PingEvent::Outcome::unsure : PingEvent::Outcome::no_reply);
    }
    if (!redis_down_) {
      output_.error("ping plug-in: Redis at " + where.host + ":" + std::to_string(where.port) + ": " +
                    e.what() + " (retrying every interval)");
      redis_down_ = true;
    }
  }
}

}  // namespace tle::sim
