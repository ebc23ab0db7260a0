/* A C99 program that uses the installed remote access client through its
 * pkg-config file only: it starts a controller, downloads its application,
 * reads and writes memory and checks what came back. */
#define _POSIX_C_SOURCE 200809L

#include <kivo/ga/client/KivoGaClient.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static void checkLists(void) {
  KivoGaMemInfoList_t* list = KivoGaMemInfoList_create();
  KivoGaMemInfo_t* info = KivoGaMemInfo_create();
  KivoGaMemInfo_t* outside = KivoGaMemInfo_create();
  KivoGaMemInfo_setSize(info, 4);
  KivoGaMemInfoList_add(list, info);
  CHECK(KivoGaMemInfoList_count(list) == 1);
  CHECK(KivoGaMemInfoList_find(list, outside) == -1);
  CHECK(KivoGaMemInfoList_at(list, 1) == NULL);
  KivoGaMemInfoList_removeAt(list, 3);
  CHECK(KivoGaMemInfo_size(KivoGaMemInfoList_at(list, 0)) == 4);
  KivoGaMemInfo_destroy(outside);
  KivoGaMemInfoList_destroy(list);
}

static void checkClient(int port) {
  KivoGaClientTag* client = KivoGaClient_open("127.0.0.1", port);
  const KivoGaVariableTag* first;
  KivoGaMemInfoList_t* list;
  KivoGaMemInfo_t* info;
  int count, i, found = 0;
  int value = 4711;
  const void* at;

  CHECK(client != NULL);
  if (client == NULL) return;
  CHECK(KivoGaClient_isConnected(client));
  CHECK(strcmp(KivoGaClient_deviceName(client), "kivo-fake") == 0);
  count = KivoGaClient_variableCount(client);
  CHECK(count > 0);
  CHECK(KivoGaClient_variable(client, count) == NULL);
  for (i = 0; i < count; ++i) {
    const KivoGaVariableTag* v = KivoGaClient_variable(client, i);
    CHECK(KivoGaVariable_index(v) == i);
    if (strcmp(KivoGaVariable_name(v), ".gCount") == 0) found = 1;
  }
  CHECK(found);
  first = KivoGaClient_variable(client, 0);
  CHECK(KivoGaVariable_dataType(first) == KivoGaType_DINT);

  CHECK(KivoGaClient_write(client, KIVO_GA_MEMORY_GLOBAL, 0, &value, sizeof value) == (int)sizeof value);
  value = 0;
  CHECK(KivoGaClient_set(client, KIVO_GA_MEMORY_GLOBAL, 0, &value, sizeof value) == (int)sizeof value);
  at = KivoGaClient_read(client, KIVO_GA_MEMORY_GLOBAL, 0, sizeof value);
  CHECK(at != NULL);
  if (at != NULL) {
    memcpy(&value, at, sizeof value);
    CHECK(value == 4711);
  }
  CHECK(KivoGaClient_read(client, KIVO_GA_MEMORY_GLOBAL, 0xFFFFFFF0u, 32) == NULL);
  CHECK(KivoGaClient_lastExchange(client) == KivoGaError_Communication);
  {
    KivoGaMemInfo_t where;
    KivoGaVariable_DataType type = 0;
    CHECK(KivoGaClient_find(client, ".GCOUNT", &where, &type));
    CHECK(where.memoryBase == KIVO_GA_MEMORY_GLOBAL && where.size == 4 && type == KivoGaType_DINT);
    CHECK(!KivoGaClient_find(client, ".nothing", &where, &type));
  }

  list = KivoGaMemInfoList_create();
  info = KivoGaMemInfo_create();
  KivoGaMemInfo_setMemoryBase(info, KivoGaClient_memoryBase(client, first));
  KivoGaMemInfo_setOffset(info, KivoGaClient_variableOffset(client, first));
  KivoGaMemInfo_setSize(info, KivoGaVariable_size(first));
  KivoGaMemInfoList_add(list, info);
  CHECK(KivoGaClient_synch(client, list, true) == KivoGaError_None);
  KivoGaMemInfoList_destroy(list);

  CHECK(KivoGaClient_stop(client) == KivoGaError_None);
  CHECK(KivoGaClient_deviceStatus(client) != KivoGaDevice_StatusFailed);
  CHECK(KivoGaClient_start(client) == KivoGaError_None);
  CHECK(KivoGaClient_reload(client) == 0);
  CHECK(KivoGaClient_variableCount(client) == count);
  KivoGaClient_close(client);
}

int main(int argc, char** argv) {
  char command[4096];
  FILE* controller;
  int port = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s CONTROLLER\n", argv[0]);
    return 2;
  }
  checkLists();
  KivoGaClient_close(NULL);
  CHECK(KivoGaClient_open(NULL, 1) == NULL);

  snprintf(command, sizeof command, "'%s' --once", argv[1]);
  controller = popen(command, "r");
  CHECK(controller != NULL);
  if (controller == NULL) return 1;
  CHECK(fscanf(controller, "%d", &port) == 1);
  if (port > 0) checkClient(port);
  CHECK(pclose(controller) == 0);
  return failures == 0 ? 0 : 1;
}
