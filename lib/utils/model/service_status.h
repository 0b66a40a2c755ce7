// The server's status record (status endpoint).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/model/record.h"

namespace kovra::model {

// Used in lists instead of a map, so the order of the entries survives and a key may occur twice.
struct KeyValue {
  std::string K;
  std::string V;
  KOVRA_JSON_RECORD(KeyValue, Tag("k", &Self::K), Tag("v", &Self::V))
};

// The count is signed, so a value above 9223372036854775807 fails the whole status document.
struct StorageDetails {
  int64_t FreeDiskSpace = 0;
  KOVRA_JSON_RECORD(StorageDetails, Tag("free_disk_space", &Self::FreeDiskSpace))
};

struct ExternalComponent {
  std::string ComponentName;
  std::string ComponentType;
  std::string HostAddress;
  std::string HostName;
  // The type is qualified because the member has the same name. It is not optional, so a component
  // without storage details cannot be told from one reporting 0 free.
  model::StorageDetails StorageDetails;
  std::vector<KeyValue> ComponentDetails;
  KOVRA_JSON_RECORD(ExternalComponent, Tag("component_name", &Self::ComponentName),
                    Tag("component_type", &Self::ComponentType),
                    Tag("host_address", &Self::HostAddress), Tag("host_name", &Self::HostName),
                    Tag("storage_details", &Self::StorageDetails),
                    Tag("component_details", &Self::ComponentDetails))
};

// Sizes are unsigned 64-bit and go up to 2^64 - 1. UsedPercent is an integer too and has no room
// for a fraction.
struct Disk {
  std::string Path;
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t UsedPercent = 0;
  KOVRA_JSON_RECORD(Disk, Tag("path", &Self::Path), Tag("total", &Self::Total),
                    Tag("used", &Self::Used), Tag("free", &Self::Free),
                    Tag("usedPercent", &Self::UsedPercent))
};

// A negative size is rejected, and with it the whole status document.
struct VirtualMemory {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  KOVRA_JSON_RECORD(VirtualMemory, Tag("total", &Self::Total), Tag("used", &Self::Used),
                    Tag("free", &Self::Free))
};

// All fields are text and stay empty when the server does not send them.
struct Host {
  std::string Hostname;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::string HostID;
  KOVRA_JSON_RECORD(Host, Tag("hostname", &Self::Hostname), Tag("os", &Self::OS),
                    Tag("platform", &Self::Platform),
                    Tag("platformFamily", &Self::PlatformFamily),
                    Tag("platformVersion", &Self::PlatformVersion),
                    Tag("kernelVersion", &Self::KernelVersion),
                    Tag("kernelArch", &Self::KernelArch),
                    Tag("virtualizationSystem", &Self::VirtualizationSystem),
                    Tag("virtualizationRole", &Self::VirtualizationRole),
                    Tag("hostid", &Self::HostID))
};

struct CPU {
  int64_t Number = 0;  // "cpu"
  std::string Family;
  std::string Model;
  int64_t Cores = 0;
  std::string ModelName;
  // A double, since clock rates may have a fraction, as in 2400.5.
  double Mhz = 0;
  int64_t CacheSize = 0;
  KOVRA_JSON_RECORD(CPU, Tag("cpu", &Self::Number), Tag("family", &Self::Family),
                    Tag("model", &Self::Model), Tag("cores", &Self::Cores),
                    Tag("modelName", &Self::ModelName), Tag("mhz", &Self::Mhz),
                    Tag("cacheSize", &Self::CacheSize))
};

// The optional parts keep "not reported" apart from "reported as zero". The CPU list cannot do so:
// null and an empty list both leave it empty. The key "cpu" names the list here, but the number of
// a single processor inside CPU.
struct SystemStats {
  std::optional<model::Disk> DiskStats;        // "disk"
  std::optional<VirtualMemory> Memory;         // "memory"
  std::optional<model::Host> HostInfo;         // "host"
  std::vector<model::CPU> CPUs;                // "cpu"
  KOVRA_JSON_RECORD(SystemStats, Tag("disk", &Self::DiskStats), Tag("memory", &Self::Memory),
                    Tag("host", &Self::HostInfo), Tag("cpu", &Self::CPUs))
};

struct ServiceStatus {
  std::string Variant;
  // Kept as sent, build suffix included; ServerVersion() gives the short form.
  std::string Version;
  std::string APIVersion;
  // Within this struct the name Status means this string and not the result type of the same name.
  std::string Status;
  std::string StatusMessage;
  std::vector<KeyValue> StatusDetails;
  std::string AppID;
  std::vector<ExternalComponent> ExternalComponents;
  std::string ServerMode;
  // Absent when the server sends null or no statistics, so test it before reading any part.
  std::optional<SystemStats> Statistics;
  Time StartTime;

  // The server version: "version" up to its first blank.
  std::string ServerVersion() const;

  // "server-mode" is spelled with a hyphen, unlike its neighbours. Since unknown keys are ignored
  // when decoding, a misspelt key here raises no error and just leaves its field at the default.
  // The order of the entries is also the order in the encoded document.
  KOVRA_JSON_RECORD(ServiceStatus, Tag("variant", &Self::Variant), Tag("version", &Self::Version),
                    Tag("api_version", &Self::APIVersion), Tag("status", &Self::Status),
                    Tag("status_message", &Self::StatusMessage),
                    Tag("status_details", &Self::StatusDetails), Tag("app_id", &Self::AppID),
                    Tag("external_components", &Self::ExternalComponents),
                    Tag("server-mode", &Self::ServerMode),
                    Tag("statistics", &Self::Statistics), Tag("start_time", &Self::StartTime))
};

}  // namespace kovra::model
