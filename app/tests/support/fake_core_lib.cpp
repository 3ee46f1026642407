// A small shared library that exports the in-process core's entry points for the channel's tests.
// It records what it is given and answers with scripted reply texts; fake_* functions let the test
// script and read it.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex lock;
std::vector<std::string> calls;         // "start <root> <instance> <key>" or "call <request>"
std::vector<std::string> startReplies;  // consumed in order, the last one repeats
std::vector<std::string> callReplies;
int outstanding = 0;  // replies given out and not yet freed
std::thread::id caller;

char* reply(std::vector<std::string>& replies) {
  const std::string text = replies.empty() ? "{\"ok\":true}" : replies.front();
  if (replies.size() > 1) replies.erase(replies.begin());
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  ++outstanding;
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* sk_start(const char* root, const char* instance,
                                                      const char* key) {
  std::lock_guard<std::mutex> hold(lock);
  calls.push_back(std::string("start ") + root + " " + instance + " " + key);
  caller = std::this_thread::get_id();
  return reply(startReplies);
}

__attribute__((visibility("default"))) char* sk_call(const char* request) {
  std::lock_guard<std::mutex> hold(lock);
  calls.push_back(std::string("call ") + request);
  caller = std::this_thread::get_id();
  return reply(callReplies);
}

__attribute__((visibility("default"))) void sk_free(char* text) {
  std::lock_guard<std::mutex> hold(lock);
  --outstanding;
  std::free(text);
}

// Replies separated by "\n".
__attribute__((visibility("default"))) void fake_script(const char* start, const char* call) {
  std::lock_guard<std::mutex> hold(lock);
  auto split = [](const char* text) {
    std::vector<std::string> out;
    std::string all(text);
    for (size_t at = 0; at <= all.size();) {
      const size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  };
  startReplies = split(start);
  callReplies = split(call);
  calls.clear();
}

// The calls so far, one a line; how many replies are not yet freed; whether the last call came
// from this thread.
__attribute__((visibility("default"))) const char* fake_calls() {
  static std::string joined;
  std::lock_guard<std::mutex> hold(lock);
  joined.clear();
  for (const auto& call : calls) joined += call + "\n";
  return joined.c_str();
}
__attribute__((visibility("default"))) int fake_outstanding() {
  return outstanding;
}
__attribute__((visibility("default"))) int fake_called_from_this_thread() {
  return caller == std::this_thread::get_id();
}
}
