/*
 * The C interface of the Kivo remote access client: connect to a controller,
 * list the variables of the application it runs, read and write their memory
 * through a local mirror, start and stop the application.
 *
 * Plain C99. No function lets an error escape: failures are reported by null
 * handles or pointers, 0, or the error codes below.
 *
 * Threads: the interface takes no lock. One client handle, with everything
 * obtained from it, is used by one thread at a time; different clients are
 * independent. Calls that talk to the controller block the calling thread
 * until their exchange ends (at most 5000 ms to connect, 10000 ms for every
 * exchange).
 *
 * Ownership, in short:
 *  - KivoGaClientTag*: created by KivoGaClient_open, destroyed by
 *    KivoGaClient_close (and by nothing else).
 *  - KivoGaVariableTag const*: owned by the client; valid until the client's
 *    next reload or its close.
 *  - char const* of KivoGaClient_deviceName/_deviceVersion and void const* of
 *    KivoGaClient_get/_read: point into the client; valid until its next
 *    reload or close. The bytes behind get/read change with every read, set,
 *    write and synch on the client.
 *  - KivoGaMemInfo_t*: the caller's until added to a list, the list's from
 *    then on (until removed from it again).
 *  - KivoGaMemInfoList_t*: the caller's; released with KivoGaMemInfoList_destroy.
 */
#ifndef KIVO_GA_CLIENT_KIVOGACLIENT_H
#define KIVO_GA_CLIENT_KIVOGACLIENT_H

#include <kivo/ga/client/Api.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A client connection with everything downloaded from the controller. */
typedef struct KivoGaClientTag KivoGaClientTag;
/* One variable of the downloaded application (read-only). */
typedef struct KivoGaVariableTag KivoGaVariableTag;

/* One memory range; create it with KivoGaMemInfo_create. */
typedef struct KivoGaMemInfo_t {
  uint32_t memoryBase; /* memory section identifier, see below */
  uint32_t offset;     /* byte offset inside the section */
  uint32_t size;       /* bytes */
} KivoGaMemInfo_t;

/* An ordered list of memory ranges (opaque). */
typedef struct KivoGaMemInfoList_t KivoGaMemInfoList_t;

/* One array dimension, both bounds inclusive. */
typedef struct KivoGaDimension {
  int32_t lower;
  int32_t upper;
} KivoGaDimension;

/* Memory section identifiers: n below both bases is the memory of the n-th
 * program of the controller's program list. */
#define KIVO_GA_MEMORY_GLOBAL ((uint32_t)2147483647u)
#define KIVO_GA_MEMORY_GLOBAL_PERSISTENT ((uint32_t)3221225470u)

typedef enum KivoGaClient_ErrorCode {
  KivoGaError_None = 0,          /* the controller answered Ok, or the call succeeded */
  KivoGaError_Communication = 1, /* the exchange failed, or the call was refused locally */
  KivoGaError_Refused = 2        /* the controller answered Refused */
} KivoGaClient_ErrorCode;

/* A device state. The client sets the three values below itself; every other
 * value is passed on unchanged from the controller and is the controller's. */
typedef uint32_t KivoGaClient_DeviceState;
enum {
  KivoGaDevice_Initial = 1,              /* no state known yet */
  KivoGaDevice_CommunicationFailed = 11, /* an exchange timed out or the connection broke */
  KivoGaDevice_StatusFailed = 2000       /* the status exchange failed (returned, not stored) */
};

/* The states that the kit's own controller (kivo-run --serve) answers. */
enum {
  KivoGaDevice_Running = 100, /* the programs run their cycles */
  KivoGaDevice_Stopped = 101  /* the programs are paused; their memory stays */
};

/* Data type of a variable. Values 1 to 27 are the enumerators below; an
 * image may carry other values, which are passed on unchanged. */
typedef uint32_t KivoGaVariable_DataType;
enum {
  KivoGaType_BOOL = 1,
  KivoGaType_SINT = 2,
  KivoGaType_INT = 3,
  KivoGaType_DINT = 4,
  KivoGaType_LINT = 5,
  KivoGaType_USINT = 6,
  KivoGaType_UINT = 7,
  KivoGaType_UDINT = 8,
  KivoGaType_ULINT = 9,
  KivoGaType_REAL = 10,
  KivoGaType_LREAL = 11,
  KivoGaType_STRING = 12,
  KivoGaType_BYTE = 13,
  KivoGaType_WORD = 14,
  KivoGaType_DWORD = 15,
  KivoGaType_LWORD = 16,
  KivoGaType_WSTRING = 17,
  KivoGaType_STRUCT = 18, /* members are its children */
  KivoGaType_ARRAY = 19,  /* child 0 is the element type; the bounds are its dimensions */
  KivoGaType_UDT = 20,    /* child 0 is the resolved type */
  KivoGaType_FB = 21,     /* function block instance; its parameters are its children */
  KivoGaType_TYPEID = 22,
  KivoGaType_ENUM = 23,
  KivoGaType_TIME = 24,
  KivoGaType_DATE = 25,
  KivoGaType_TIME_OF_DAY = 26,
  KivoGaType_DATE_AND_TIME = 27
};

/* ---- Client ----------------------------------------------------------- */

/* Connects to host:port and downloads the device information, the program
 * list and the unit image. Returns a new client owned by the caller, or null
 * when connecting or downloading failed (nothing is left behind). */
KIVO_GA_CLIENT_API KivoGaClientTag* KivoGaClient_open(const char* host, int port);
/* Closes the connection and destroys the client; every handle and pointer
 * obtained from it becomes invalid. Null is ignored. */
KIVO_GA_CLIENT_API void KivoGaClient_close(KivoGaClientTag* client);
/* Downloads everything again on the open connection: 0 on success, 1 on
 * failure. Invalidates every variable handle and pointer obtained before. */
KIVO_GA_CLIENT_API int KivoGaClient_reload(KivoGaClientTag* client);
KIVO_GA_CLIENT_API bool KivoGaClient_isConnected(KivoGaClientTag* client);
/* Start and stop the controller's application: KivoGaError_Refused when the
 * controller refused, KivoGaError_Communication when the exchange failed. */
KIVO_GA_CLIENT_API KivoGaClient_ErrorCode KivoGaClient_start(KivoGaClientTag* client);
KIVO_GA_CLIENT_API KivoGaClient_ErrorCode KivoGaClient_stop(KivoGaClientTag* client);
/* The controller's state, or KivoGaDevice_StatusFailed when the exchange
 * could not be made. */
KIVO_GA_CLIENT_API KivoGaClient_DeviceState KivoGaClient_deviceStatus(KivoGaClientTag* client);
/* Zero-terminated texts owned by the client; "" for a null client. */
KIVO_GA_CLIENT_API const char* KivoGaClient_deviceName(KivoGaClientTag* client);
KIVO_GA_CLIENT_API const char* KivoGaClient_deviceVersion(KivoGaClientTag* client);

/* The top-level variables: globals, persistent globals, then each program's
 * variables. An index outside 0 .. count-1 gives null. */
KIVO_GA_CLIENT_API int KivoGaClient_variableCount(KivoGaClientTag* client);
KIVO_GA_CLIENT_API const KivoGaVariableTag* KivoGaClient_variable(KivoGaClientTag* client, int index);
/* Where a variable's bytes lie: its offset and memory section. */
KIVO_GA_CLIENT_API unsigned KivoGaClient_variableOffset(KivoGaClientTag* client,
                                                       const KivoGaVariableTag* variable);
KIVO_GA_CLIENT_API unsigned KivoGaClient_memoryBase(KivoGaClientTag* client,
                                                    const KivoGaVariableTag* variable);

/* Memory. Every range must lie inside its section's mirror; a range that does
 * not (or any call before a successful download) is refused without touching
 * memory or the network: null, 0, or KivoGaError_Communication for synch.
 * A Refused answer of the controller does not change these results. */

/* How the client's last read, write, synch, start, stop or status call ended,
 * which the results of write and synch do not show: KivoGaError_None when
 * the controller carried it out, KivoGaError_Refused when it refused it (or
 * answered a read with fewer bytes than asked: the mirror kept its bytes),
 * KivoGaError_Communication when the exchange failed or the call was refused
 * locally. KivoGaError_Communication for a null client. */
KIVO_GA_CLIENT_API KivoGaClient_ErrorCode KivoGaClient_lastExchange(KivoGaClientTag* client);
/* One exchange for every range of the list: with read true the ranges are
 * fetched into the mirror, otherwise the mirror's bytes are sent. */
KIVO_GA_CLIENT_API KivoGaClient_ErrorCode KivoGaClient_synch(KivoGaClientTag* client,
                                                            const KivoGaMemInfoList_t* list,
                                                            bool read);
/* The mirror's bytes at the offset; no network traffic. */
KIVO_GA_CLIENT_API const void* KivoGaClient_get(KivoGaClientTag* client, unsigned memoryBase,
                                                unsigned offset);
/* Fetches the range into the mirror and returns its address there; null when
 * the exchange failed. */
KIVO_GA_CLIENT_API const void* KivoGaClient_read(KivoGaClientTag* client, unsigned memoryBase,
                                                 unsigned offset, unsigned size);
/* Copies size bytes from source into the mirror; returns size, or 0. No
 * network traffic. */
KIVO_GA_CLIENT_API int KivoGaClient_set(KivoGaClientTag* client, unsigned memoryBase,
                                        unsigned offset, const void* source, unsigned size);
/* As set, then sends the range; returns size, or 0 when refused or when the
 * exchange failed. */
KIVO_GA_CLIENT_API int KivoGaClient_write(KivoGaClientTag* client, unsigned memoryBase,
                                          unsigned offset, const void* source, unsigned size);

/* Looks up a variable, member or array element by path (".gTemp",
 * "Main.s.x", "Main.a[2,3]"; names compared without regard to case), stores
 * where its bytes lie in range and its type in type (arrays and named types
 * resolved: never ARRAY or UDT); either pointer may be null. Returns false,
 * storing nothing, when the path is malformed or names nothing. Every call
 * walks the variable tree from its start: resolve paths once and keep the
 * ranges. No network traffic. */
KIVO_GA_CLIENT_API bool KivoGaClient_find(KivoGaClientTag* client, const char* path, KivoGaMemInfo_t* range,
                                          KivoGaVariable_DataType* type);

/* ---- Variables (read-only; a null variable gives null, 0 or "") ------- */

/* The path root for a top-level variable (".name" for globals,
 * "Program.name" for program variables), the member name otherwise. */
KIVO_GA_CLIENT_API const char* KivoGaVariable_name(const KivoGaVariableTag* variable);
/* Position in the client's list (top level) or among the parent's children. */
KIVO_GA_CLIENT_API int KivoGaVariable_index(const KivoGaVariableTag* variable);
/* Null at top level. */
KIVO_GA_CLIENT_API const KivoGaVariableTag* KivoGaVariable_parent(const KivoGaVariableTag* variable);
KIVO_GA_CLIENT_API const char* KivoGaVariable_attribute(const KivoGaVariableTag* variable);
KIVO_GA_CLIENT_API int KivoGaVariable_access(const KivoGaVariableTag* variable);
/* As declared: ARRAY and UDT are not resolved. */
KIVO_GA_CLIENT_API KivoGaVariable_DataType KivoGaVariable_dataType(const KivoGaVariableTag* variable);
KIVO_GA_CLIENT_API unsigned KivoGaVariable_size(const KivoGaVariableTag* variable);
KIVO_GA_CLIENT_API int KivoGaVariable_childCount(const KivoGaVariableTag* variable);
/* Null for an index outside 0 .. childCount-1. */
KIVO_GA_CLIENT_API const KivoGaVariableTag* KivoGaVariable_child(const KivoGaVariableTag* variable,
                                                                 int index);
KIVO_GA_CLIENT_API int KivoGaVariable_dimensionCount(const KivoGaVariableTag* variable);
/* {0, 0} for an index outside 0 .. dimensionCount-1. */
KIVO_GA_CLIENT_API KivoGaDimension KivoGaVariable_dimension(const KivoGaVariableTag* variable,
                                                            int index);
/* True for the access codes 5, 7 and 9. */
KIVO_GA_CLIENT_API bool KivoGaVariable_isConstant(const KivoGaVariableTag* variable);
/* True for the access code 9. */
KIVO_GA_CLIENT_API bool KivoGaVariable_isGlobalConstant(const KivoGaVariableTag* variable);

/* ---- Memory range lists ----------------------------------------------- */

/* A new record with all fields 0, owned by the caller; null when out of memory. */
KIVO_GA_CLIENT_API KivoGaMemInfo_t* KivoGaMemInfo_create(void);
/* Frees a record the caller owns (never one still in a list). Null is ignored. */
KIVO_GA_CLIENT_API void KivoGaMemInfo_destroy(KivoGaMemInfo_t* info);
KIVO_GA_CLIENT_API unsigned KivoGaMemInfo_memoryBase(const KivoGaMemInfo_t* info);
KIVO_GA_CLIENT_API unsigned KivoGaMemInfo_offset(const KivoGaMemInfo_t* info);
KIVO_GA_CLIENT_API unsigned KivoGaMemInfo_size(const KivoGaMemInfo_t* info);
KIVO_GA_CLIENT_API void KivoGaMemInfo_setMemoryBase(KivoGaMemInfo_t* info, unsigned memoryBase);
KIVO_GA_CLIENT_API void KivoGaMemInfo_setOffset(KivoGaMemInfo_t* info, unsigned offset);
KIVO_GA_CLIENT_API void KivoGaMemInfo_setSize(KivoGaMemInfo_t* info, unsigned size);

/* A new empty list owned by the caller; null when out of memory. */
KIVO_GA_CLIENT_API KivoGaMemInfoList_t* KivoGaMemInfoList_create(void);
/* Frees every record still in the list, then the list. Null is ignored. */
KIVO_GA_CLIENT_API void KivoGaMemInfoList_destroy(KivoGaMemInfoList_t* list);
KIVO_GA_CLIENT_API int KivoGaMemInfoList_count(const KivoGaMemInfoList_t* list);
/* Appends the record; the list owns it from now on. A null record, or one
 * that is already in the list, is not added again. */
KIVO_GA_CLIENT_API void KivoGaMemInfoList_add(KivoGaMemInfoList_t* list, KivoGaMemInfo_t* info);
/* Removes the entry equal to the pointer, if any; the record is not freed and
 * belongs to the caller again. */
KIVO_GA_CLIENT_API void KivoGaMemInfoList_remove(KivoGaMemInfoList_t* list, KivoGaMemInfo_t* info);
/* Removes the entry at the index without freeing it (the record is the
 * caller's again); an index outside the list does nothing. */
KIVO_GA_CLIENT_API void KivoGaMemInfoList_removeAt(KivoGaMemInfoList_t* list, int index);
/* The record at the index, still owned by the list; null outside the list. */
KIVO_GA_CLIENT_API KivoGaMemInfo_t* KivoGaMemInfoList_at(const KivoGaMemInfoList_t* list, int index);
/* Frees every record in the list and empties it. */
KIVO_GA_CLIENT_API void KivoGaMemInfoList_clear(KivoGaMemInfoList_t* list);
/* Index of the entry equal to the pointer, or -1. */
KIVO_GA_CLIENT_API int KivoGaMemInfoList_find(const KivoGaMemInfoList_t* list,
                                              const KivoGaMemInfo_t* info);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_GA_CLIENT_KIVOGACLIENT_H */
