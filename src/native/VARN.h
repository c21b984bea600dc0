// VARN — the native-call executor of one connection: class methods,
// functions, routines, procedures, instance methods and properties of server
// objects, globals, locks and transactions, each one sysio request whose reply
// carries a status, a return value and the new values of by-reference
// arguments.
#ifndef PANTU_NATIVE_VARN_H
#define PANTU_NATIVE_VARN_H

#include <memory>

#include "pantucore.h"

namespace pantu {

class Connection;
class InStream;
class OutStream;

class VARN : public CoreObject {
public:
    // Status of a GET_NODE reply for a node that has no value.
    static constexpr int s_NODE_HAS_NO_VALUE = 1009;

    // The connection is not owned and no reference is taken: the host keeps
    // it alive while it uses this object.
    explicit VARN(Connection* connection);
    ~VARN() override;

    // Globals, locks and transactions (and codes this library does not know)
    // take plain values only; calls of server code may pass by reference and
    // pass host objects.
    static bool is_code_global(int code);

    // One native call. Every Variable may be null (absent). The result is the
    // caller's; null when the reply holds no return value.
    Variable* execute(NativeCode sysio_code, MetaType return_type, Variable* primary_name, Variable* secondary_name,
                      Variable* args, Variable* post_values);

private:
    void writeRequest(NativeCode sysio_code, bool global, Variable* primary_name, Variable* secondary_name,
                      Variable* args, Variable* post_values);
    void marshal_one_parameter(Variable* arg, bool global);
    // Sends the request and reads the reply's status under the connection lock.
    int exchange(NativeCode sysio_code);
    Variable* unmarshal_returnvalue(MetaType return_type, bool global);
    Variable* readReturnValue(MetaType return_type, bool global);
    void updateByReference(Variable* args);

    Connection* m_pConnection;
    std::unique_ptr<InStream> m_pInStream;
    std::unique_ptr<OutStream> m_pOutStream;
};

}  // namespace pantu

#endif
