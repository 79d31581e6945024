// Precompiled header shared by every target: the heavy headers nearly every
// translation unit needs. Nothing of the project's own belongs here.
#pragma once

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
