/*
 * Names each fuzz target and pairs it with its entry function, in one table built once and then
 * shared, and offers a way to send every log line nowhere.
 */
#include "fuzz/targets/FuzzTargets.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

const std::vector<cFuzzTarget>& FuzzTargets() {
  // Built on the first call only, as a function-local static, so later calls return the same
  // vector by reference.
  static const std::vector<cFuzzTarget> targets = {
      {"Multipart", FuzzMultipart},
      {"PercentDecode", FuzzPercentDecode},
      {"RecordLine", FuzzRecordLine},
      {"WebFilterList", FuzzWebFilterList},
      {"WebExceptList", FuzzWebExceptList},
      {"MaskList", FuzzMaskList},
      {"JsonDialect", FuzzJsonDialect},
      {"EventRecord", FuzzEventRecord},
      {"EventFilterList", FuzzEventFilterList},
      {"EventExceptList", FuzzEventExceptList},
      {"Expression", FuzzExpression},
      {"Base64Inflate", FuzzBase64Inflate},
      {"Manifest", FuzzManifest},
      {"RemoteControl", FuzzRemoteControl},
      {"ServiceMessage", FuzzServiceMessage},
      {"ServerUrl", FuzzServerUrl},
      {"ProxyList", FuzzProxyList},
      {"RegistryText", FuzzRegistryText},
      {"JournalFrames", FuzzJournalFrames},
      {"CommandLine", FuzzCommandLine},
  };
  return targets;
}

void DiscardLogLines() {
  // The new default logger, named "event", writes to a null sink, so targets' log calls produce no
  // output.
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("event", std::make_shared<spdlog::sinks::null_sink_mt>()));
}
