// Reading Cloudlog's answer to an upload: stored, a duplicate, or refused;
// and the masking that keeps the API key out of the texts made from it.
#ifndef TARNWICK_INTERNAL_VHG_TCP_VHG_ANSWER_H_
#define TARNWICK_INTERNAL_VHG_TCP_VHG_ANSWER_H_

#include <string>
#include <string_view>

namespace tarnwick {

// text with every occurrence of secret written as "***". A secret shorter
// than 8 bytes is too short to be a real key and is left alone, since masking
// it would only garble the text.
std::string Masked(std::string text, std::string_view secret);

// What a server's answer to the QSO API means. Answers are read strictly: one
// that could be read two ways is never taken as delivered.
//
// Stored: a 2xx status and "status":"created", with imported_count >= 1 when
// present, and adif_count >= 1 and adif_errors 0 when those are present.
// A count is a whole number from 0, given as a JSON number or a string of
// digits; any other count that is present, or a status or count named twice,
// makes the answer a refusal.
// A duplicate: "created" with a 2xx status, or "abort" with 400, a message
// in the servers' own duplicate form (Cloudlog's ending in "Duplicate",
// Wavelog's "Duplicate for <callsign>") and no message saying "SKIPPED" (a
// 5xx never is, whatever its text). Every other answer is a refusal of one
// of three kinds, which decide what a resend pass does next.
//
// Kind is also how any upload ended: the last two kinds are never an
// answer's, they are the upload's when no answer came.
struct Verdict {
  enum Kind {
    kCreated,        // stored
    kDuplicate,      // the logbook already holds it: counts as delivered
    kSettings,       // 401 about the API key or the station profile id
    kServerTrouble,  // 3xx, 404, 405, 5xx, or an answer that is not the API's JSON
    kRecordRefused,  // the record itself: any other refusal
    kFailed,         // no answer: JSON, request or transport failure
    kAbandoned,      // given up because the program is stopping
  };
  Kind kind = kServerTrouble;
  // For kDuplicate, the server's message; otherwise "HTTP <status>: <reason
  // or messages>", tags stripped, at most 200 bytes.
  std::string message;
};
// The API key, given as secret, is masked in the message before it is cut to
// its 200 bytes, so no part of the key can be left at the cut.
Verdict ClassifyAnswer(long status, const std::string& body, std::string_view secret = {});

// For an error page of PHP (CodeIgniter's, as Cloudlog shows it), made plain
// text: an uncaught exception's type and message ("mysqli_sql_exception: Data
// too long for column 'COL_NAME' at row 1"), found behind the notices that
// often come first; "" when the text holds no such exception.
std::string PhpExceptionMessage(std::string_view text);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TCP_VHG_ANSWER_H_
