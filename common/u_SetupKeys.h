// Where the configuration and the activity records live in the registry store, and the names of
// their values. Both programs use these names; nothing else spells them.
//
// Key paths are taken from HKEY_LOCAL_MACHINE, without a leading backslash.
// WriteServiceStartTime(): the service's last start step: "StartTime" := now, "StopTime" removed.
// WriteServiceStopTime(): the service's first stop step: "StopTime" := now.
// Both raise ERegistryException ("Failed to set data for '<name>'") when the store refuses the
// write. Any thread may call them; each uses a registry object of its own.
#pragma once

namespace kestrin {

inline constexpr char kSetupKey[] = "Software\\Orvanta\\Kestrin\\Setup";
inline constexpr char kPOP3AccountsKey[] = "Software\\Orvanta\\Kestrin\\Setup\\POP3";
inline constexpr char kSMTPAccountsKey[] = "Software\\Orvanta\\Kestrin\\Setup\\SMTP";
inline constexpr char kActivityKey[] = "Software\\Orvanta\\Kestrin\\Activity";

// Settings, in the "Setup" key, each name beside the default a missing value reads as.
inline constexpr char kValInterval[] = "Interval";
inline constexpr int kDefInterval = 1;  // minutes
inline constexpr char kValMaxThreads[] = "MaxThreads";
inline constexpr int kDefMaxThreads = 10;
// Connections at once to one server (its host and port, POP3 and SMTP counted apart), whatever
// MaxThreads allows; not positive reads as the default. Four: providers refuse or slow down
// beyond a handful of sessions from one address (often at five to ten), none below that.
inline constexpr char kValMaxPerHost[] = "MaxPerHost";
inline constexpr int kDefMaxPerHost = 4;
inline constexpr char kValVerbose[] = "Verbose";
inline constexpr bool kDefVerbose = false;
// Seconds a server may take for one reply; not positive reads as the default.
inline constexpr char kValTimeout[] = "Timeout";
inline constexpr int kDefTimeout = 300;
// Megabytes a message may have; not positive reads as the default.
inline constexpr char kValMaxMessageSize[] = "MaxMessageSize";
inline constexpr int kDefMaxMessageSize = 256;
// The port on 127.0.0.1 at which the service answers Prometheus scrapes (GET /metrics); 0, the
// default, serves none, and so does a value that is no port (below 0 or above 65535).
inline constexpr char kValMetricsPort[] = "MetricsPort";
inline constexpr int kDefMetricsPort = 0;

// Accounts, one subkey each, named by the account's key.
inline constexpr char kValServer[] = "Server";
inline constexpr char kValPort[] = "Port";
inline constexpr char kValDisabled[] = "Disabled";
inline constexpr char kValName[] = "Name";
inline constexpr char kValLogin[] = "Login";
inline constexpr char kValPassword[] = "Password";
inline constexpr char kValForwardTo[] = "ForwardTo";
inline constexpr char kValEMail[] = "E-mail";
// Optional, written only when they differ from their defaults, so that an account without them
// is stored exactly as before they existed: "Security" (0 when missing) and "Fingerprint" on
// every account, "Login" and "Password" on a destination that logs in.
inline constexpr char kValSecurity[] = "Security";
inline constexpr char kValFingerprint[] = "Fingerprint";
// Optional in the same way, on every account: how it logs in ("Authentication", 0 password when
// missing, 1 OAuth 2.0) and, for OAuth 2.0, whose endpoints ("OAuthProvider", 0 custom when
// missing, 1 Microsoft, 2 Google), a custom provider's endpoints and scopes, the application's
// client id and secret (scrambled), and the refresh token (scrambled in pieces).
inline constexpr char kValAuthentication[] = "Authentication";
inline constexpr char kValOAuthProvider[] = "OAuthProvider";
inline constexpr char kValOAuthAuthorizeUrl[] = "OAuthAuthorizeUrl";
inline constexpr char kValOAuthTokenUrl[] = "OAuthTokenUrl";
inline constexpr char kValOAuthScopes[] = "OAuthScopes";
inline constexpr char kValOAuthClientId[] = "OAuthClientId";
inline constexpr char kValOAuthClientSecret[] = "OAuthClientSecret";
inline constexpr char kValOAuthRefreshToken[] = "OAuthRefreshToken";
// Optional on a mailbox, written only when set: "Paused" 1 keeps the service from working it
// (no pass at the interval, none for Run now) until it is resumed; the account stays as it is.
inline constexpr char kValPaused[] = "Paused";
// Optional on a mailbox, written only when they differ from their defaults: "RouteByRecipient" 1
// sends each message to the destinations its recipients' addresses name (common/u_Routing.h)
// instead of to ForwardTo alone; "RecipientHeaders" the headers read for the recipients, in
// order; "RecipientFromToCc" 1 lets To and Cc name them when none of those headers is there.
// The table is the subkey "Routes", one subkey per rule named by its position (1, 2, ...) with
// "Address" (an address or "@domain"), "Destination" (a destination's key) and "Rewrite" (1: the
// recipient becomes the destination's E-mail; written only when set).
inline constexpr char kValRouteByRecipient[] = "RouteByRecipient";
inline constexpr char kValRecipientHeaders[] = "RecipientHeaders";
inline constexpr char kValRecipientFromToCc[] = "RecipientFromToCc";
inline constexpr char kRoutesKey[] = "Routes";
inline constexpr char kValRouteAddress[] = "Address";
inline constexpr char kValRouteDestination[] = "Destination";
inline constexpr char kValRouteRewrite[] = "Rewrite";
// Optional on a mailbox, written only when they differ from their defaults: "HoldRefused" 1 holds
// a message refused for good (left on the server, not tried again, one notice sent) instead of
// trying it at every pass (0); "NoticeAddress" is where that notice goes (empty: the
// destination's own address).
inline constexpr char kValHoldRefused[] = "HoldRefused";
inline constexpr bool kDefHoldRefused = false;
inline constexpr char kValNoticeAddress[] = "NoticeAddress";
// Optional on a destination, written only when it is not 0: "Protocol" 0 SMTP (when missing), 1
// LMTP, which a local delivery agent speaks (over TCP, or the local socket its Server names by
// an absolute path).
inline constexpr char kValProtocol[] = "Protocol";
// Optional on a mailbox, written only when they differ from 0: "LeaveOnServer" 1 keeps a
// forwarded message on the server instead of deleting it; "DeleteAfterDays" deletes a kept
// message that many days after it was forwarded (0 never); "DeleteLargerThan" deletes, kept or
// not, a message larger than that many KB once it was forwarded (0 no limit).
inline constexpr char kValLeaveOnServer[] = "LeaveOnServer";
inline constexpr char kValDeleteAfterDays[] = "DeleteAfterDays";
inline constexpr char kValDeleteLargerThan[] = "DeleteLargerThan";
// The most either number may be: a century of days, 4 GB (no mailbox holds a larger message);
// beyond them a value is a typing slip.
inline constexpr int kMaxDeleteAfterDays = 36500;
inline constexpr int kMaxDeleteLargerThan = 4 * 1024 * 1024;

// The service's own times, in the "Activity" key.
inline constexpr char kValStartTime[] = "StartTime";
inline constexpr char kValStopTime[] = "StopTime";

// A mailbox's activity record: "Activity\<account key>" with two subkeys.
inline constexpr char kValActive[] = "Active";
inline constexpr char kValStateDescription[] = "StateDescription";
inline constexpr char kValStateEntered[] = "StateEntered";
// Which came last of a success and a failure (TOutcome), written with its "Last" time.
inline constexpr char kValLastOutcome[] = "LastOutcome";
inline constexpr char kSuccessKey[] = "Success";
inline constexpr char kFailureKey[] = "Failure";
inline constexpr char kValLast[] = "Last";
inline constexpr char kValCount[] = "Count";
inline constexpr char kValSize[] = "Size";
// In a failure class's key: the count of the failures whose texts were dropped to keep the record
// small (common/u_Activity.h).
inline constexpr char kValEarlierFailures[] = "Earlier failures of this kind";
// The unique ids of forwarded messages not yet known to be deleted: "Activity\<key>\Journal".
inline constexpr char kJournalKey[] = "Journal";
// The messages forwarded and left on the server, with when each was forwarded:
// "Activity\<key>\Kept".
inline constexpr char kKeptKey[] = "Kept";
// The destinations that accepted a routed message that is not yet wholly forwarded:
// "Activity\<key>\Routed", one value per unique id (see u_Activity.h).
inline constexpr char kRoutedKey[] = "Routed";
// What the service keeps of a mailbox server's limits: "Activity\<key>\Limits" with the
// seconds the server asks for between two logins (its LOGIN-DELAY, as announced), the time of
// the last login, and since when the server has answered that the mailbox is in use by another
// session (0 or missing: it is not).
inline constexpr char kLimitsKey[] = "Limits";
inline constexpr char kValLoginDelay[] = "LoginDelay";
inline constexpr char kValLastLogin[] = "LastLogin";
inline constexpr char kValInUseSince[] = "InUseSince";
// The messages held because they can never go, left on the server and not tried again:
// "Activity\<key>\Held".
inline constexpr char kHeldKey[] = "Held";
// A Run now asked for this mailbox and not yet taken by the service (see u_RunNow.h).
inline constexpr char kValRunRequested[] = "RunRequested";

void WriteServiceStartTime();
void WriteServiceStopTime();

}  // namespace kestrin
