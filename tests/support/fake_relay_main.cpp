// The scripted relay as a program, for the real window: fake_relay <script.json> <requests.jsonl>
// Prints its URL on the first line of standard output, appends one JSON line per request it
// receives, and runs until it is terminated.
//
// Script: {"replies": [reply…], "fallback": reply}; a reply: {"status", "headers": {…},
// "content_type", "delay_headers_ms", "drop", "body"} or, instead of "body", "steps": a list of
// texts (sent one by one) and {"pause_ms": n} / {"cut": true}.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/fake_relay.hpp"

using nlohmann::ordered_json;
using pebblix::test::FakeRelay;
using pebblix::test::Millis;
using pebblix::test::RelayReply;
using pebblix::test::RelayStep;

namespace {

RelayReply reply_of(const ordered_json& j) {
  RelayReply r;
  r.status = j.value("status", 200);
  r.content_type =
      j.value("content_type", j.contains("steps") ? "text/event-stream" : "application/json");
  r.delay_headers = Millis(j.value("delay_headers_ms", 0));
  r.drop = j.value("drop", false);
  if (auto h = j.find("headers"); h != j.end())
    for (auto& [k, v] : h->items())
      r.headers.emplace_back(k, v.get<std::string>());
  if (auto b = j.find("body"); b != j.end())
    r.body = b->get<std::string>();
  if (auto steps = j.find("steps"); steps != j.end()) {
    for (const auto& s : *steps) {
      if (s.is_string())
        r.steps.push_back(RelayStep::data(s.get<std::string>()));
      else if (s.contains("pause_ms"))
        r.steps.push_back(RelayStep::wait(Millis(s["pause_ms"].get<int>())));
      else if (s.value("cut", false))
        r.steps.push_back(RelayStep::cut());
    }
  }
  return r;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake_relay <script.json> <requests.jsonl>\n";
    return 2;
  }
  ordered_json script;
  try {
    std::ifstream in(argv[1]);
    script = ordered_json::parse(in);
  } catch (const std::exception& e) {
    std::cerr << "fake_relay: bad script: " << e.what() << "\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before the server's threads start

  std::mutex log_mutex;
  std::ofstream log(argv[2], std::ios::app);
  FakeRelay relay;
  relay.on_request([&](const pebblix::test::RecordedRequest& req) {
    ordered_json headers = ordered_json::object();
    for (const auto& [k, v] : req.headers)
      headers[k] = v;
    ordered_json line = {
        {"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", req.body}};
    std::lock_guard l(log_mutex);
    log << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << "\n" << std::flush;
  });
  for (const auto& r : script.value("replies", ordered_json::array()))
    relay.push(reply_of(r));
  if (auto f = script.find("fallback"); f != script.end())
    relay.set_fallback(reply_of(*f));
  std::cout << relay.url() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
