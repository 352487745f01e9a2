#include "app/context/application_context.hpp"

#include <stdexcept>

#include "app/context/window_icon.hpp"

namespace quorix_app::context {

PackageRecord build_package_record() {
  PackageRecord p;
  p.name = std::string(kIdentity.product_name);
  auto version = SemanticVersion::parse(kIdentity.version);
  // A built-in constant that does not parse is a build mistake, fatal at start-up.
  if (!version) throw std::logic_error(version.error());
  p.version = *version;
  p.description =
      "Quorix voice input tool \u2014 a desktop application served to its windows through a "
      "local web bridge";
  p.library_name = "quorix_app";
  return p;
}

ApplicationContext build_application_context(const FrontendFileTable& frontend_files,
                                             UpdaterSettings updater) {
  ApplicationContext c{kIdentity,
                       window_table(),
                       build_app_settings(std::move(updater)),
                       &frontend_files,
                       build_package_record(),
                       build_command_permissions(),
                       default_window_icon_rgba()};
  return c;
}

}  // namespace quorix_app::context
