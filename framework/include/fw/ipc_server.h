#pragma once
// The interface transport: a loopback HTTP server on 127.0.0.1 with a random token per run.
//   POST /ipc/<command>            JSON arguments in, 200 value / 422 {"error"} / 404 / 403
//   GET  /ipc/events?window=<label> Server-Sent Events, one `data:` line {"event","payload"} each
//   everything else                the embedded assets
// Requests have deadlines for their headers and body, bodies a size cap, and connections a bound;
// event streams live on the server's own thread and hold no worker.
// The token travels as "Authorization: Bearer <token>" or the cookie "tivok_token", which is set
// when a page is first opened as "/?token=<token>". The run's token (the one TIVOK_IPC_INFO names)
// lets its holder name the window in "X-Tivok-Window" and "?window="; a window's own token binds
// every request that carries it to that window, whatever those say.
#include <memory>
#include <string>

#include "fw/assets.h"
#include "base/result.h"

namespace fw {

class App;

class IpcServer {
 public:
  IpcServer(App& app, AssetTable assets);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Binds a free port and starts serving on a thread of its own. When TIVOK_IPC_INFO names a
  // file, writes {"url", "token"} there (mode 0600).
  Result<void> start();
  void stop();

  int port() const;
  size_t connection_count() const;  // open connections, event streams included
  std::string url() const;  // "http://127.0.0.1:<port>"
  const std::string& token() const;
  // The address a page opens first: the URL of `page` with the run's token as query.
  std::string window_url(const std::string& page = "/") const;
  // The same with the token of `window` (made on first use): the page speaks for that window only.
  // Each window needs a cookie store of its own.
  std::string window_url(const std::string& page, const std::string& window) const;
  // The address of `page` without a token, and the token of `window` (made on first use) for a
  // window that puts it into its cookie store itself: the token then stands in no address.
  std::string page_url(const std::string& page) const;
  std::string window_token(const std::string& window) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as 64 hex digits.
std::string random_token();

// Writes {"url", "token"} to `path` with mode 0600, through a temporary file.
Result<void> write_ipc_info(const std::string& path, const std::string& url, const std::string& token);

}  // namespace fw
