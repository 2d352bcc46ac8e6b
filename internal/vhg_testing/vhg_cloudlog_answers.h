// Answers Cloudlog 2.8 and a compatible server give to api/qso, shared by the
// unit tests of the answer reader and of the upload.
#ifndef TARNWICK_INTERNAL_VHG_TESTING_VHG_CLOUDLOG_ANSWERS_H_
#define TARNWICK_INTERNAL_VHG_TESTING_VHG_CLOUDLOG_ANSWERS_H_

#include "internal/vhg_testing/vhg_http_server.h"

namespace tarnwick {

inline constexpr const char* kCreated = kCloudlogCreated;
inline constexpr char kDuplicate[] =
    R"({"status":"created","type":"adif","string":"<call:5>zz0zz <eor>","imported_count":0,)"
    R"("messages":["Date\/Time: 2025-04-17 04:34:03 Callsign: zz0zz Band: 20m  Duplicate<br>"]})";
inline constexpr char kNothingImported[] =
    R"({"status":"created","type":"adif","string":"<eor>","imported_count":0,"messages":[]})";
inline constexpr char kPhpWarning[] =
    "<div style=\"border:1px solid #990000;\">\n<h4>A PHP Error was encountered</h4>\n"
    "<p>Severity: Warning</p>\n<p>Message:  Undefined array key \"gridsquare\"</p>\n"
    "<p>Filename: libraries/Logbook.php</p><p>Backtrace: {main}</p></div>";
inline constexpr char kNotFoundPage[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<title>404 Page Not Found</title>\n"
    "<style type=\"text/css\">\nbody { background-color: #fff; margin: 40px; }\n</style>\n"
    "</head>\n<body>\n\t<div id=\"container\">\n\t\t<h1>404 Page Not Found</h1>\n"
    "\t\t<p>The page you requested was not found.</p>\t</div>\n</body>\n</html>";
inline constexpr char kMethodNotAllowedPage[] =
    "<html>\r\n<head><title>405 Not Allowed</title></head>\r\n<body>\r\n"
    "<center><h1>405 Not Allowed</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n"
    "</html>\r\n";
inline constexpr char kCompatibleCreated[] =
    R"({"status":"created","type":"adif","string":"<eor>","adif_count":1,"adif_errors":0,)"
    R"("messages":[]})";
inline constexpr char kCompatibleAbortDuplicate[] =
    R"({"status":"abort","type":"adif","string":"<eor>","adif_count":0,"adif_errors":1,)"
    R"("messages":["Duplicate for ZZ0ZZ on 20m FT8"]})";
inline constexpr char kCompatibleAbortError[] =
    R"({"status":"abort","type":"adif","string":"<eor>","adif_count":0,"adif_errors":1,)"
    R"("messages":["Invalid band <b>21m</b>"]})";

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TESTING_VHG_CLOUDLOG_ANSWERS_H_
