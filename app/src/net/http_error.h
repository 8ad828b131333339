// How an HTTP request, or a download built on requests, failed: the kind, which decides what
// happens next, beside the text that is shown for it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zuvant {

enum class HttpErrorKind {
  Network,    // not sent, no answer, or the body broke off: the client's text
  Stalled,    // the head, or the body's least bytes, did not arrive within the stall limit
  Cancelled,  // the cancel flag stopped the request
  Address,    // the address, or where a redirect leads, is not one that may be fetched
  Status,     // the answer's status is not one that the caller can use
  Mismatch,   // the answer does not fit the request: another range, another length
  Changed,    // the site now serves another version of the file than the one being fetched
  Unranged,   // the site answered a range with the whole file: it no longer honours ranges
  Disk,       // a folder or file could not be made, sized, written or moved into place
  Internal,   // the download itself could not go on: no thread, no memory, a fault
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Network;
  std::string text;

  bool operator==(const HttpError&) const = default;
};

// The failed result of a request, or of a download built on requests.
inline std::unexpected<HttpError> http_failure(HttpErrorKind kind, std::string text) {
  return std::unexpected(HttpError{kind, std::move(text)});
}

// The error of a request that its cancel flag stopped.
inline HttpError cancelled_request() {
  return {HttpErrorKind::Cancelled, "The request was stopped"};
}

}  // namespace zuvant
