// What a POP3 server's refusal says beyond "no": the response code in brackets after "-ERR"
// (RFC 2449, RFC 3206), and what each one means to the job.
//
//   Pop3ResponseCode(reply)    the code of a "-ERR [CODE] text" reply, as the classes below
//                              name them; a code of more levels ("SYS/TEMP/QUOTA") counts as its
//                              known parent; None for a reply without one, or with one not known
//   ClassifiedRefusal(failure, mailbox)
//                              a login's failure as the job records it: a [SYS/TEMP] refusal as
//                              ETemporaryRefusal, [SYS/PERM] as EPermanentRefusal, [AUTH] as
//                              ELoginRefused, each with a text that says what it means; any other
//                              failure as it is. [IN-USE] and [LOGIN-DELAY] are no failure and
//                              are handled before (u_JobLimits.h).
// Plain functions and values; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "common/u_Accounts.h"
#include "service/net/net_errors.h"

namespace kestrin {

enum class TPop3Code : uint8_t { None, InUse, LoginDelay, SysTemp, SysPerm, Auth };

TPop3Code Pop3ResponseCode(const std::string& reply);

// The server cannot serve the mailbox for now ([SYS/TEMP]): a warning, tried again at the next
// pass.
class ETemporaryRefusal : public EProtocolError {
 public:
  using EProtocolError::EProtocolError;
};

// The server refuses the mailbox for a reason that will not pass by itself ([SYS/PERM]): an error.
class EPermanentRefusal : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

// The server refused the login's credentials ([AUTH]): an error that names them.
class ELoginRefused : public ETcpIpError {
 public:
  using ETcpIpError::ETcpIpError;
};

std::exception_ptr ClassifiedRefusal(std::exception_ptr failure, const TPOP3Account& mailbox);

}  // namespace kestrin
