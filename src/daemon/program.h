#pragma once
// The daemon's single service object: it owns the tunnel and the control
// interface's session token.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>

#include "daemon/wireguard/device.h"

namespace velmoriad::daemon {

struct Program {
  // The tunnel's device while one exists.
  std::unique_ptr<wg::Device> wgDev;
  // Guards wgDev; every tunnel route and Stop hold it for their whole work.
  std::mutex mu;
  // Set once by run() before the listener opens, only read afterwards.
  std::string sessionToken;

  // Service hooks: Start launches run() on a task of its own and returns;
  // Stop closes the tunnel. Both always succeed.
  void Start();
  void Stop();

  // The control task: token, token file, listener. Returns only by a fatal line.
  void run();

  // Tunnel routes.
  void handleUp(const httplib::Request& req, httplib::Response& res);
  void handleAddPeer(const httplib::Request& req, httplib::Response& res);
  void handleDown(const httplib::Request& req, httplib::Response& res);
  void handleDebug(const httplib::Request& req, httplib::Response& res);
};

// Plain-text error reply: the message and one line end.
void replyText(httplib::Response& res, int status, const std::string& message);

}  // namespace velmoriad::daemon
