// The commands of tle-ctl, one function each, dispatched by execute() (ctl_commands.cpp).
// status_commands.cpp: status, start/stop, config, log; catalogue_commands.cpp: catalogue, retest;
// report_commands.cpp: report, rank, reference, verdict.
#pragma once

#include <istream>
#include <ostream>

#include "ctl_options.hpp"
#include "platform/clock.hpp"

namespace tle::ctl {

int cmd_status(const CtlOptions& opts, std::ostream& out);
int cmd_run_flag(const CtlOptions& opts, std::ostream& out, bool run);
int cmd_config_get(const CtlOptions& opts, std::ostream& out);
int cmd_config_set(const CtlOptions& opts, std::ostream& out, std::ostream& err);
int cmd_log(const CtlOptions& opts, std::ostream& out, Clock& clock);
int cmd_catalogue(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock,
                  std::istream& in);
int cmd_retest(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock, std::istream& in);
int cmd_report(const CtlOptions& opts, std::ostream& out, Clock& clock);
int cmd_rank(const CtlOptions& opts, std::ostream& out, std::ostream& err, Clock& clock);
int cmd_reference(const CtlOptions& opts, std::ostream& out, std::ostream& err);
int cmd_verdict(const CtlOptions& opts, std::ostream& out, std::ostream& err);

}  // namespace tle::ctl
