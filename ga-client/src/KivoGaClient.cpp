#include <kivo/ga/client/KivoGaClient.h>

#include <kivo/ga/client/ClientImpl.h>
#include "Handles.h"

#include <kivo/ga/client/Symbol.h>
#include <kivo/ga/client/SymbolManager.h>
#include <kivo/vm/Variable.h>

#include <algorithm>
#include <new>

using kivo::ga::client::ClientImpl;
using kivo::ga::client::toClient;
using kivo::ga::client::toTag;
using kivo::ga::client::toVariable;
using kivo::vm::Access;

namespace {

// Every entry point runs wholly inside guarded(): nothing may unwind into C.
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

template <class F>
void guarded(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

bool validIndex(int index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

}  // namespace

extern "C" {

KivoGaClientTag* KivoGaClient_open(const char* host, int port) {
  ClientImpl* client = nullptr;
  try {
    if (host == nullptr) return nullptr;
    client = new ClientImpl;
    client->open(host, port);
    return toTag(client);
  } catch (...) {
    delete client;  // never throws: the destructor only closes
  }
  return nullptr;
}

void KivoGaClient_close(KivoGaClientTag* tag) {
  guarded([&] {
    if (tag == nullptr) return;
    ClientImpl* client = toClient(tag);
    client->close();
    delete client;
  });
}

int KivoGaClient_reload(KivoGaClientTag* tag) {
  return guarded(1, [&] {
    if (tag == nullptr) return 1;
    toClient(tag)->reload();
    return 0;
  });
}

bool KivoGaClient_isConnected(KivoGaClientTag* tag) {
  return guarded(false, [&] { return tag != nullptr && toClient(tag)->isConnected(); });
}

KivoGaClient_ErrorCode KivoGaClient_start(KivoGaClientTag* tag) {
  return guarded(KivoGaError_Communication,
                 [&] { return tag != nullptr ? toClient(tag)->start() : KivoGaError_Communication; });
}

KivoGaClient_ErrorCode KivoGaClient_stop(KivoGaClientTag* tag) {
  return guarded(KivoGaError_Communication,
                 [&] { return tag != nullptr ? toClient(tag)->stop() : KivoGaError_Communication; });
}

KivoGaClient_DeviceState KivoGaClient_deviceStatus(KivoGaClientTag* tag) {
  const KivoGaClient_DeviceState failed = KivoGaDevice_StatusFailed;
  return guarded(failed, [&] { return tag != nullptr ? toClient(tag)->status() : failed; });
}

const char* KivoGaClient_deviceName(KivoGaClientTag* tag) {
  return guarded("", [&] { return tag != nullptr ? toClient(tag)->deviceName() : ""; });
}

const char* KivoGaClient_deviceVersion(KivoGaClientTag* tag) {
  return guarded("", [&] { return tag != nullptr ? toClient(tag)->deviceVersion() : ""; });
}

int KivoGaClient_variableCount(KivoGaClientTag* tag) {
  return guarded(0, [&] { return tag != nullptr ? toClient(tag)->variableCount() : 0; });
}

const KivoGaVariableTag* KivoGaClient_variable(KivoGaClientTag* tag, int index) {
  return guarded<const KivoGaVariableTag*>(nullptr, [&]() -> const KivoGaVariableTag* {
    return tag != nullptr ? toTag(toClient(tag)->variable(index)) : nullptr;
  });
}

unsigned KivoGaClient_variableOffset(KivoGaClientTag*, const KivoGaVariableTag* variable) {
  return guarded(0u, [&] { return variable != nullptr ? toVariable(variable)->linearOffset() : 0u; });
}

unsigned KivoGaClient_memoryBase(KivoGaClientTag*, const KivoGaVariableTag* variable) {
  return guarded(0u, [&] { return variable != nullptr ? toVariable(variable)->memorySection() : 0u; });
}

KivoGaClient_ErrorCode KivoGaClient_synch(KivoGaClientTag* tag, const KivoGaMemInfoList_t* list, bool read) {
  return guarded(KivoGaError_Communication, [&] {
    if (tag == nullptr || list == nullptr) return KivoGaError_Communication;
    return toClient(tag)->synch(list->entries, read);
  });
}

KivoGaClient_ErrorCode KivoGaClient_lastExchange(KivoGaClientTag* tag) {
  return guarded(KivoGaError_Communication, [&] {
    return tag != nullptr ? toClient(tag)->lastExchange() : KivoGaError_Communication;
  });
}

bool KivoGaClient_find(KivoGaClientTag* tag, const char* path, KivoGaMemInfo_t* range,
                       KivoGaVariable_DataType* type) {
  return guarded(false, [&] {
    if (tag == nullptr || path == nullptr) return false;
    kivo::ga::client::SymbolManager symbols;
    symbols.attach(tag);
    const kivo::ga::client::Symbol* symbol = symbols.find(path);
    if (symbol == nullptr) return false;
    if (range != nullptr) *range = KivoGaMemInfo_t{symbol->memorySection(), symbol->offset(), symbol->size()};
    if (type != nullptr) *type = symbol->dataType();
    return true;
  });
}

const void* KivoGaClient_get(KivoGaClientTag* tag, unsigned memoryBase, unsigned offset) {
  return guarded<const void*>(nullptr, [&]() -> const void* {
    return tag != nullptr ? toClient(tag)->get(memoryBase, offset) : nullptr;
  });
}

const void* KivoGaClient_read(KivoGaClientTag* tag, unsigned memoryBase, unsigned offset, unsigned size) {
  return guarded<const void*>(nullptr, [&]() -> const void* {
    return tag != nullptr ? toClient(tag)->read(memoryBase, offset, size) : nullptr;
  });
}

int KivoGaClient_set(KivoGaClientTag* tag, unsigned memoryBase, unsigned offset, const void* source,
                     unsigned size) {
  return guarded(0, [&] { return tag != nullptr ? toClient(tag)->set(memoryBase, offset, source, size) : 0; });
}

int KivoGaClient_write(KivoGaClientTag* tag, unsigned memoryBase, unsigned offset, const void* source,
                       unsigned size) {
  return guarded(0, [&] { return tag != nullptr ? toClient(tag)->write(memoryBase, offset, source, size) : 0; });
}

// ---- Variables -------------------------------------------------------------

const char* KivoGaVariable_name(const KivoGaVariableTag* variable) {
  return guarded("", [&] { return variable != nullptr ? toVariable(variable)->name().c_str() : ""; });
}

int KivoGaVariable_index(const KivoGaVariableTag* variable) {
  return guarded(0, [&] { return variable != nullptr ? static_cast<int>(toVariable(variable)->index()) : 0; });
}

const KivoGaVariableTag* KivoGaVariable_parent(const KivoGaVariableTag* variable) {
  return guarded<const KivoGaVariableTag*>(nullptr, [&]() -> const KivoGaVariableTag* {
    return variable != nullptr ? toTag(toVariable(variable)->parent()) : nullptr;
  });
}

const char* KivoGaVariable_attribute(const KivoGaVariableTag* variable) {
  return guarded("", [&] { return variable != nullptr ? toVariable(variable)->attribute().c_str() : ""; });
}

int KivoGaVariable_access(const KivoGaVariableTag* variable) {
  return guarded(0, [&] { return variable != nullptr ? static_cast<int>(toVariable(variable)->access()) : 0; });
}

KivoGaVariable_DataType KivoGaVariable_dataType(const KivoGaVariableTag* variable) {
  return guarded<KivoGaVariable_DataType>(0, [&]() -> KivoGaVariable_DataType {
    return variable != nullptr ? static_cast<KivoGaVariable_DataType>(toVariable(variable)->type()) : 0;
  });
}

unsigned KivoGaVariable_size(const KivoGaVariableTag* variable) {
  return guarded(0u, [&] { return variable != nullptr ? toVariable(variable)->size() : 0u; });
}

int KivoGaVariable_childCount(const KivoGaVariableTag* variable) {
  return guarded(0, [&] {
    return variable != nullptr ? static_cast<int>(toVariable(variable)->variables().size()) : 0;
  });
}

const KivoGaVariableTag* KivoGaVariable_child(const KivoGaVariableTag* variable, int index) {
  return guarded<const KivoGaVariableTag*>(nullptr, [&]() -> const KivoGaVariableTag* {
    if (variable == nullptr) return nullptr;
    const auto& children = toVariable(variable)->variables();
    return validIndex(index, children.size()) ? toTag(children[static_cast<std::size_t>(index)]) : nullptr;
  });
}

int KivoGaVariable_dimensionCount(const KivoGaVariableTag* variable) {
  return guarded(0, [&] {
    return variable != nullptr ? static_cast<int>(toVariable(variable)->dimensions().size()) : 0;
  });
}

KivoGaDimension KivoGaVariable_dimension(const KivoGaVariableTag* variable, int index) {
  return guarded(KivoGaDimension{0, 0}, [&] {
    KivoGaDimension dimension = {0, 0};
    if (variable == nullptr) return dimension;
    const auto& dimensions = toVariable(variable)->dimensions();
    if (validIndex(index, dimensions.size())) {
      dimension.lower = dimensions[static_cast<std::size_t>(index)].first;
      dimension.upper = dimensions[static_cast<std::size_t>(index)].second;
    }
    return dimension;
  });
}

bool KivoGaVariable_isConstant(const KivoGaVariableTag* variable) {
  return guarded(false, [&] {
    if (variable == nullptr) return false;
    const Access access = toVariable(variable)->access();
    return access == Access::Constant || access == Access::TempConstant || access == Access::GlobalConstant;
  });
}

bool KivoGaVariable_isGlobalConstant(const KivoGaVariableTag* variable) {
  return guarded(false, [&] { return variable != nullptr && toVariable(variable)->access() == Access::GlobalConstant; });
}

// ---- Memory range lists ----------------------------------------------------

KivoGaMemInfo_t* KivoGaMemInfo_create(void) {
  return guarded<KivoGaMemInfo_t*>(nullptr, [] { return new KivoGaMemInfo_t{0, 0, 0}; });
}

void KivoGaMemInfo_destroy(KivoGaMemInfo_t* info) {
  guarded([&] { delete info; });
}

unsigned KivoGaMemInfo_memoryBase(const KivoGaMemInfo_t* info) {
  return guarded(0u, [&] { return info != nullptr ? info->memoryBase : 0u; });
}

unsigned KivoGaMemInfo_offset(const KivoGaMemInfo_t* info) {
  return guarded(0u, [&] { return info != nullptr ? info->offset : 0u; });
}

unsigned KivoGaMemInfo_size(const KivoGaMemInfo_t* info) {
  return guarded(0u, [&] { return info != nullptr ? info->size : 0u; });
}

void KivoGaMemInfo_setMemoryBase(KivoGaMemInfo_t* info, unsigned memoryBase) {
  guarded([&] {
    if (info != nullptr) info->memoryBase = memoryBase;
  });
}

void KivoGaMemInfo_setOffset(KivoGaMemInfo_t* info, unsigned offset) {
  guarded([&] {
    if (info != nullptr) info->offset = offset;
  });
}

void KivoGaMemInfo_setSize(KivoGaMemInfo_t* info, unsigned size) {
  guarded([&] {
    if (info != nullptr) info->size = size;
  });
}

KivoGaMemInfoList_t* KivoGaMemInfoList_create(void) {
  return guarded<KivoGaMemInfoList_t*>(nullptr, [] { return new KivoGaMemInfoList_t; });
}

void KivoGaMemInfoList_destroy(KivoGaMemInfoList_t* list) {
  guarded([&] {
    KivoGaMemInfoList_clear(list);
    delete list;
  });
}

int KivoGaMemInfoList_count(const KivoGaMemInfoList_t* list) {
  return guarded(0, [&] { return list != nullptr ? static_cast<int>(list->entries.size()) : 0; });
}

void KivoGaMemInfoList_add(KivoGaMemInfoList_t* list, KivoGaMemInfo_t* info) {
  guarded([&] {
    // A record in the list twice would be freed twice.
    if (list != nullptr && info != nullptr && KivoGaMemInfoList_find(list, info) < 0)
      list->entries.push_back(info);
  });
}

void KivoGaMemInfoList_remove(KivoGaMemInfoList_t* list, KivoGaMemInfo_t* info) {
  guarded([&] {
    if (list == nullptr) return;
    auto& entries = list->entries;
    const auto found = std::find(entries.begin(), entries.end(), info);
    if (found != entries.end()) entries.erase(found);
  });
}

void KivoGaMemInfoList_removeAt(KivoGaMemInfoList_t* list, int index) {
  guarded([&] {
    if (list != nullptr && validIndex(index, list->entries.size()))
      list->entries.erase(list->entries.begin() + index);
  });
}

KivoGaMemInfo_t* KivoGaMemInfoList_at(const KivoGaMemInfoList_t* list, int index) {
  return guarded<KivoGaMemInfo_t*>(nullptr, [&]() -> KivoGaMemInfo_t* {
    if (list == nullptr || !validIndex(index, list->entries.size())) return nullptr;
    return list->entries[static_cast<std::size_t>(index)];
  });
}

void KivoGaMemInfoList_clear(KivoGaMemInfoList_t* list) {
  guarded([&] {
    if (list == nullptr) return;
    for (KivoGaMemInfo_t* info : list->entries) delete info;
    list->entries.clear();
  });
}

int KivoGaMemInfoList_find(const KivoGaMemInfoList_t* list, const KivoGaMemInfo_t* info) {
  return guarded(-1, [&] {
    if (list == nullptr) return -1;
    const auto& entries = list->entries;
    const auto found = std::find(entries.begin(), entries.end(), info);
    return found == entries.end() ? -1 : static_cast<int>(found - entries.begin());
  });
}

}  // extern "C"
