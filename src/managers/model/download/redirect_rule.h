#pragma once
// Where a download may be sent on: redirects keep https. Only a download from a server on
// 127.0.0.1 over plain http (a server of the tests, or one on this machine) may be sent to
// another address on 127.0.0.1 over plain http.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace tivok::download {

// Whether a download that started at `start` may follow a redirect to `next`.
bool redirect_allowed(const std::string& start, const std::string& next);

// Holds a transfer to the rule: set on the handle before it runs, asked after it failed.
class RedirectGuard {
 public:
  // `start` is the transfer's first address; the guard must outlive the transfer.
  void apply(CURL* curl, const std::string& start);
  // The text of the refusal when the transfer stopped at a redirect the rule refuses.
  std::optional<std::string> refusal(CURL* curl, CURLcode code) const;

 private:
  static int before_request(void* self, char*, char*, int, int);
  CURL* curl_ = nullptr;
  std::string start_;
  std::optional<std::string> refused_;
};

}  // namespace tivok::download
