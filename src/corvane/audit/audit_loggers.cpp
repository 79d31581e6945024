// The per-principal audit loggers and the install's audit defaults; see
// audit_log.hpp.
#include <algorithm>

#include "corvane/audit/audit_log.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/call/principal_registry.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

struct AuditDefaults {
  std::string deployment_id;
  std::string security_config_hash;
  std::shared_ptr<AuditEntryForwarder> forwarder;
};

constexpr std::string_view FOLDER_WHAT = "audit log folder";

// `made`: the principal's storage root is made on the way, as for its other files.
fs::path default_directory(const Principal& principal, bool made) {
  if (principal.id == LOCAL_PRINCIPAL_ID) {
    return is_windows() ? windows_data_dir() / "audit" : home_dir() / ".corvane" / "audit";
  }
  return (made ? user_dir(principal) : user_dir_path(principal)) / "logs" / "audit";
}

// The registry's factory runs under the registry's lock and takes this
// state's lock; nothing here calls into the registry while holding it.
class AuditLoggers {
 public:
  static AuditLoggers& instance() {
    static AuditLoggers loggers;
    return loggers;
  }

  std::shared_ptr<AuditLogger> init(const fs::path& directory, AuditDefaults defaults) {
    auto logger = std::make_shared<AuditLogger>(directory, defaults.deployment_id,
                                                defaults.security_config_hash, defaults.forwarder);
    {
      std::lock_guard lock(mutex_);
      defaults_ = std::move(defaults);
    }
    registry_.set(logger);
    note_built(current_principal().id);
    return logger;
  }

  std::shared_ptr<AuditLogger> get() { return registry_.get(); }

  std::vector<std::string> set_hash_for_all(const std::string& value) {
    std::vector<std::string> order;
    {
      std::lock_guard lock(mutex_);
      defaults_.security_config_hash = value;
      order = build_order_;
    }
    const auto present = registry_.principal_ids();
    std::vector<std::string> updated;
    for (const auto& id : order) {
      if (std::find(present.begin(), present.end(), id) == present.end()) continue;
      principal_scope scope(Principal{id, "", "", false});
      registry_.get()->set_security_config_hash(value);
      updated.push_back(id);
    }
    return updated;
  }

  void close_all() {
    for (const auto& logger : registry_.instances()) logger->close();
  }

  void reset() {
    registry_.reset();
    std::lock_guard lock(mutex_);
    defaults_ = {};
    build_order_.clear();
  }

 private:
  AuditLoggers() : registry_([this] { return build_default(); }) {}

  std::shared_ptr<AuditLogger> build_default() {
    AuditDefaults defaults;
    {
      std::lock_guard lock(mutex_);
      defaults = defaults_;
    }
    const Principal principal = current_principal();
    // Built on a thread of its own: building reads and writes the folder (the
    // key, the chain state, the week files), which may be on a share that
    // stopped answering, and this runs under the registry's lock, which every
    // principal's recording takes.
    auto logger = within_data_file_stall_limit(
        FOLDER_WHAT, default_directory(principal, false).string(), [principal, defaults] {
          return std::make_shared<AuditLogger>(default_directory(principal, true), defaults.deployment_id,
                                               defaults.security_config_hash, defaults.forwarder);
        });
    note_built(principal.id);
    return logger;
  }

  void note_built(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase(build_order_, id);
    build_order_.push_back(id);
  }

  std::mutex mutex_;
  AuditDefaults defaults_;
  std::vector<std::string> build_order_;
  PrincipalRegistry<AuditLogger> registry_;
};

}  // namespace

std::shared_ptr<AuditLogger> init_audit_logger(const fs::path& directory,
                                               std::string deployment_id,
                                               std::string security_config_hash,
                                               std::shared_ptr<AuditEntryForwarder> forwarder) {
  return AuditLoggers::instance().init(
      directory, {std::move(deployment_id), std::move(security_config_hash), std::move(forwarder)});
}

std::shared_ptr<AuditLogger> get_audit_logger() { return AuditLoggers::instance().get(); }

std::vector<std::string> set_security_config_hash_for_all_principals(const std::string& value) {
  return AuditLoggers::instance().set_hash_for_all(value);
}

void close_audit_loggers() { AuditLoggers::instance().close_all(); }

void reset_audit_loggers() { AuditLoggers::instance().reset(); }

}  // namespace corvane
