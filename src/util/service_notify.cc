#include "util/service_notify.h"

#include <systemd/sd-daemon.h>

namespace doz::util {

void notifyReady() {
  // A failure only means that no manager listens; the run goes on either way.
  (void)sd_notify(0, "READY=1");
}

}  // namespace doz::util
