#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/run.h"

namespace kelod {

// What the probes read and run: the interface directory and the tool runner.
// The router's own is systemProbeEnv(); tests pass a made-up directory and
// made-up tool output to check the fallback orders.
struct probeEnv {
  std::string netDir;  // holds one directory per interface
  // Runs a tool by bare name with argv, standard error not read.
  std::function<runResult(const std::vector<std::string>& argv)> run;
};

// /sys/class/net and core/run.h's runCapture. Any thread.
const probeEnv& systemProbeEnv();

std::string detectArch(const probeEnv& env);
std::string detectSN(const probeEnv& env);
std::string detectLANIP(const probeEnv& env);
std::string detectLANMAC(const probeEnv& env);

}  // namespace kelod
