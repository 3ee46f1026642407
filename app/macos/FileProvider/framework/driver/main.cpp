// sk-fp-driver: plays the system for one domain of the registry. It lists the domain through the
// extension, then follows every signal of the domain until it is stopped, printing the replica
// as one JSON line after each step.
//
//   sk-fp-driver REGISTRY_FOLDER DOMAIN_IDENTIFIER

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "file_provider_extension.h"
#include "fp_driver.h"
#include "fp_manager.h"

namespace {

void print(const char* event, const fpdriver::Driver& driver, bool ok) {
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& e : driver.tree()) {
    nlohmann::json entry = {{"path", e.path}, {"id", e.id}, {"folder", e.folder}, {"etag", e.etag}};
    if (e.size) entry["size"] = *e.size;
    tree.push_back(std::move(entry));
  }
  nlohmann::json line = {{"event", event}, {"ok", ok}, {"tree", std::move(tree)}};
  if (!ok && driver.lastError()) line["error"] = driver.lastError()->description;
  const auto faults = driver.faults();
  if (!faults.empty()) line["faults"] = faults;
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sk-fp-driver REGISTRY_FOLDER DOMAIN_IDENTIFIER\n");
    return 2;
  }
  auto system = std::make_shared<fp::FileProviderManager>(argv[1]);
  fp::Domain domain{argv[2], ""};
  fp::SignalListener signals(system->driverSocket());
  if (!signals.listening()) {
    std::fprintf(stderr, "sk-fp-driver: no socket at %s\n", system->driverSocket().c_str());
    return 1;
  }
  fpdriver::Driver driver(std::make_shared<skfp::FileProviderExtension>(domain, system));
  print("enumerated", driver, driver.enumerateAll());
  for (;;) {
    const auto signal = signals.wait(std::chrono::hours(24));
    if (!signal || signal->domain != domain.identifier) continue;
    print("signalled", driver, driver.followChanges());
  }
}
