// The services the daemon reaches over HTTPS, played from a scenario: the MCS REST API (the fake
// MCS of the tests, with passes from the wall clock and the scenario's faults) and the Space-Track
// look-alike (the fake Space-Track service of the tests, holding the scenario's candidates). Every
// request is printed as one line, without passwords or cookies, and written to the event file as
// data (with each fault applied), numbered as the scenario's faults count requests.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "fakes/ping_plugin.hpp"
#include "pass_schedule.hpp"
#include "scenario.hpp"
#include "sim_events.hpp"

namespace tle::sim {

class GroundSegment {
 public:
  GroundSegment(const Scenario& scenario, const testing::TlsFiles& tls, LeafSpaceTracker& leafspace,
                TimePoint start, SimEvents& events);
  ~GroundSegment();
  GroundSegment(const GroundSegment&) = delete;
  GroundSegment& operator=(const GroundSegment&) = delete;

  // Listens on 127.0.0.1; port 0 takes a free one. Throws std::runtime_error when a port is taken.
  void start(int mcs_port, int spacetrack_port);
  void stop();

  std::string mcs_url() const { return mcs_.base_url(); }
  std::string spacetrack_url() const { return spacetrack_.base_url(); }
  const PassSchedule& passes() const { return passes_; }

 private:
  void setup_mcs();
  void setup_spacetrack();
  // Before the fake MCS answers: applies the fault due for this request, if any.
  void inject_mcs_fault(const httplib::Request& request);
  void print_mcs(const httplib::Request& request, const httplib::Response& response);
  void print_spacetrack(const httplib::Request& request, const httplib::Response& response);

  const Scenario& scenario_;
  LeafSpaceTracker& leafspace_;
  SimEvents& events_;
  PassSchedule passes_;
  testing::FakeMcsService mcs_;
  testing::FakeSpaceTrackService spacetrack_;
  std::mutex mu_;
  std::map<std::string, int> mcs_requests_;  // per endpoint, for the faults
  int spacetrack_queries_ = 0;               // gp queries seen, for the query faults and the session expiry
};

}  // namespace tle::sim
