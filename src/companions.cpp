#include "src/companions.hpp"

namespace orvane_desktop::companions {

void start(framework::App&, const platform::url::Url&, const settings::Settings&) {}

}  // namespace orvane_desktop::companions
