// The operations behind the exported functions, one family per source file.
// The exported functions wrap each in the catch frame; these may throw.
#ifndef PANTU_API_OPERATIONS_H
#define PANTU_API_OPERATIONS_H

#include "pantucore.h"

namespace pantu {

// Lists (ListOperations.cpp).
Variable* executeVARNListOperation(VARNListCode code, CoreObject* handle, MetaType return_type, Variable* index,
                                   Variable* args);

// Connections (ConnectionOperations.cpp).
CoreObject* createConnectionOperation(const wchar_t* hostname, int port, const wchar_t* ns, const wchar_t* username,
                                      const wchar_t* password, int timeout, bool sharedmemory,
                                      const wchar_t* logfile, const wchar_t* sslconfig, bool autoCommit,
                                      int isolationLevel, const wchar_t* featureOptionsModifier,
                                      bool refusePlainLogin);
// Null for an unknown code (the last error is left alone).
Variable* executeVARNConnectionOperation(CoreObject* handle, VARNConnectionCode code, Variable* value);
void removeVARNObjectOperation(CoreObject* connection, Variable* variable);

// Native calls and references (NativeOperations.cpp).
CoreObject* createVARNOperation(CoreObject* connection);
Variable* executeNativeOperation(CoreObject* varn, NativeCode code, MetaType return_type, Variable* primary_name,
                                 Variable* secondary_name, Variable* args, Variable* post_values);
Variable* executeVARNReferenceOperation(VARNReferenceCode code, CoreObject* handle, MetaType type, Variable* value);
void writeRedirectedOutputOperation(CoreObject* varn, Variable* argument);

// DB-API (DBAPIOperations.cpp).
Variable* executeDBAPIOperation(DBAPICode code, CoreObject* handle, Variable* arguments);
Variable* fetchValueOperation(CoreObject* row, Variable* arguments);
Variable* dataRowLengthOperation(CoreObject* row);

// Gateway server (GatewayOperations.cpp).
bool startGatewayServerOperation(int port, const wchar_t* logfile, const wchar_t* server_name,
                                 const wchar_t* allowed_address, const wchar_t* sslconfig);

// Fails with a clear error instead of dereferencing a null handle.
void requireHandle(const void* handle, const char* what);

}  // namespace pantu

#endif
