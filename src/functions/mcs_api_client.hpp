// The MCS REST API client: stores a TLE as the satellite's manual TLE, pushes it to LeafSpace,
// asks which TLE LeafSpace holds, and fetches the satellite's upcoming passes.
#pragma once

#include <string>

#include "functions/site_defaults.hpp"
#include "platform/http_session.hpp"
#include "platform/json_text.hpp"

namespace tle {

class MCSApiClient {
 public:
  explicit MCSApiClient(const std::string& base_url = default_mcs_url());

  const std::string& base_url() const { return base_url_; }
  std::string _url(const std::string& path) const;

  // Each returns the reply's JSON value (status 200, JSON body) or the failure record
  // {"success": false, "error": ..., "body": ...}. Transport failures throw HttpTransportError.
  // update_tle and push_tle log their outcome and throw json::TypeError when a 200 JSON reply is
  // not an object.
  json::Value update_tle(const std::string& satellite_serial, const std::string& tle,
                         const std::string& norad_id = "", const std::string& display_name = "");
  json::Value push_tle(const std::string& satellite_serial);
  json::Value confirm_tle(const std::string& satellite_serial);
  // The pass records (data.passes, or passes), or an empty array; a null or empty `passes` is no
  // passes. Throws json::TypeError for a `data` that is not an object or a `passes` that is
  // neither empty nor an array.
  json::Array get_upcoming_passes(const std::string& satellite_serial);
  json::Value get_automation_status();

  json::Value _handle_response(const HttpResponse& response, const std::string& context);

 private:
  std::string base_url_;
  HttpSession session_;
};

}  // namespace tle
