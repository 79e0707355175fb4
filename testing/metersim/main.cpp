// The meter simulator as a program, for trying the reader by hand. Prints
// "orvek-metersim listening on 127.0.0.1:<port>" once it serves and stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "metersim/metersim.h"

namespace {

void Usage() {
  std::fprintf(
      stderr,
      "usage: orvek-metersim [-port N] [-auth None|Low|High|HighMD5|HighSHA1] [-password P]\n"
      "                      [-logical N] [-physical N] [-max-info N] [-max-pdu N] [-strict]\n"
      "                      [-hourly N] [-daily N] [-load-period SECONDS] [-deviation MINUTES]\n"
      "                      [-clock-text N] [-written-at-period-end] [-refuse-capture-period]\n"
      "                      [-further-frame-delay MS]\n"
      "  -load-period SECONDS: the load profile's capture period (3600; 1800: every 30 minutes)\n"
      "  -clock-text N: the clock's time answers as a text of N characters\n"
      "  -written-at-period-end: a load profile row is there only once its period has ended\n"
      "  -refuse-capture-period: the load profile's capture period is answered \"object undefined\"\n"
      "  -further-frame-delay MS: each further frame of a reply leaves MS milliseconds after the\n"
      "                          client asked for it (a slow link; -max-info makes frames small)\n");
}

}  // namespace

int main(int argc, char** argv) {
  orvek::metersim::Options options;
  orvek::metersim::DefaultMeterOptions meter;
  orvek::metersim::Faults faults;
  bool written_at_end = false;
  bool refuse_period = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--")) arg.erase(0, 1);
    if (arg == "-strict") {
      options.strict = true;
      continue;
    }
    if (arg == "-written-at-period-end" || arg == "-refuse-capture-period") {
      (arg == "-written-at-period-end" ? written_at_end : refuse_period) = true;
      continue;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "-port") {
      options.port = std::atoi(value.c_str());
    } else if (arg == "-auth") {
      auto m = orvek::dlms::MechanismFromName(value);
      if (!m) {
        Usage();
        return 2;
      }
      options.mechanism = *m;
    } else if (arg == "-password") {
      options.password = value;
    } else if (arg == "-logical") {
      options.logical_address = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "-physical") {
      options.physical_address = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "-max-info") {
      const auto n = static_cast<uint32_t>(std::atoi(value.c_str()));
      options.link.max_info_tx = options.link.max_info_rx = n;
    } else if (arg == "-max-pdu") {
      options.max_pdu = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "-hourly") {
      meter.hourly_entries = static_cast<uint32_t>(std::atoi(value.c_str()));
    } else if (arg == "-daily") {
      meter.daily_entries = static_cast<uint32_t>(std::atoi(value.c_str()));
    } else if (arg == "-load-period") {
      meter.load_period = std::chrono::seconds(std::atoi(value.c_str()));
    } else if (arg == "-deviation") {
      meter.style.deviation = static_cast<int16_t>(std::atoi(value.c_str()));
    } else if (arg == "-clock-text") {
      faults.clock_text = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "-further-frame-delay") {
      faults.further_frame_delay = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else {
      Usage();
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  orvek::metersim::MeterModel model = orvek::metersim::DefaultMeter(meter);
  if (auto* load = model.FindProfile(orvek::dlms::Obis{{1, 0, 99, 1, 0, 255}})) {
    load->written_at_period_end = written_at_end;
    if (refuse_period) load->deny_capture_period = orvek::dlms::kAccessObjectUndefined;
  }
  orvek::metersim::MeterSim sim(options, std::move(model));
  sim.SetFaults(faults);
  if (!sim.Start()) {
    std::fprintf(stderr, "orvek-metersim: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::printf("orvek-metersim listening on 127.0.0.1:%d\n", sim.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
