#include "showschedule/zone.h"

#include "localtime/localtime.h"

namespace orvek::showschedule {
namespace {

class ProcessZoneImpl final : public Zone {
 public:
  LocalTime ToLocal(SysTime t) const override { return localtime::ToLocal(t).time; }
  SysTime FromLocal(LocalTime t) const override { return localtime::FromLocal(t); }
};

}  // namespace

const Zone& ProcessZone() {
  static const ProcessZoneImpl zone;
  return zone;
}

}  // namespace orvek::showschedule
