#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sim/adb_message.h"
#include "sim/shell_command.h"
#include "sim/sync_service.h"

namespace kavori::sim {

// A property value as the CNXN banner can carry it: every ':' (the host splits the banner at each
// one), ';' (ends a property), '=' (the host drops a property with two) and ASCII control
// character as "_". Spaces, '-' and non-ASCII stay. adb itself goes further where it shows the
// model: `adb devices -l` prints every byte of it that is not an ASCII letter or digit as "_", so
// a banner model "Xiaomi-Redmi Note 10-03" is listed as model:Xiaomi_Redmi_Note_10_03, and each
// byte of a non-ASCII letter becomes one "_".
std::string bannerPropertyText(std::string_view value);

// The device side of one adb transport connection, as a state machine without I/O: bytes from
// the host go in, the bytes to send back come out. Handles
//   CNXN  answered with our CNXN (protocol 0x01000000, our largest payload, the banner
//         "device::ro.product.name=kavori_N;ro.product.model=MODEL;ro.product.device=kavori_N;"
//         with the phone's model as bannerPropertyText gives it), no AUTH;
//   OPEN  "shell:CMD" / "exec:CMD" open a stream (OKAY) whose output follows as WRTEs and ends
//         with CLSE; "sync:" opens a file-sync stream (SyncService: what "adb push" uses), closed
//         with CLSE once the host quits it or it fails; any other service is refused with CLSE;
//   OKAY  lets the stream send its next WRTE (one WRTE in flight per stream, as the host's flow
//         control asks);
//   WRTE  (the host's input to a stream) is acknowledged with OKAY; a sync stream takes it in,
//         a shell stream ignores it;
//   CLSE  ends the stream.
// Any number of streams may be open at once. No WRTE is larger than the host's maximum payload.
// Not thread-safe: one connection's thread or loop owns it.
class AdbDeviceSession {
  public:
    // Our largest payload, as announced in our CNXN.
    static constexpr std::uint32_t kMaxPayload = 256 * 1024;
    static constexpr std::uint32_t kProtocolVersion = 0x01000000;

    // Phone `phoneIndex` with the model `model` (the name the service gives it, phoneModels).
    // `counters` are the phone's, shared by its connections (a fresh set when null).
    AdbDeviceSession(int phoneIndex, std::string model,
                     std::shared_ptr<PhoneCounters> counters = nullptr);
    // A phone that no record names: its model is defaultPhoneModel(phoneIndex).
    explicit AdbDeviceSession(int phoneIndex);

    // The model for what comes next: getprop answers with it at once, and a later CNXN carries
    // it. A host already connected keeps the model of the banner it was given, as adb keeps a
    // transport's banner until it reconnects.
    void setModel(std::string model) { m_phone.model = std::move(model); }

    // Takes bytes received from the host and appends every reply that they call for, and every
    // WRTE or CLSE that streams may now send, to `out`. Returns false when the host broke the
    // protocol (bad magic, a payload over the limit); the connection should then be closed.
    bool receive(std::string_view bytes, std::string& out);

    // The banner that our CNXN carries.
    std::string banner() const;

    bool connected() const { return m_connected; }
    // How many CNXNs this session has answered.
    std::uint64_t handshakes() const { return m_handshakes; }
    std::size_t openStreams() const { return m_streams.size(); }

  private:
    struct Stream {
        std::uint32_t remoteId = 0;
        ShellOutput output;
        std::unique_ptr<SyncService> sync;  // a sync stream's service; null for a shell stream
        std::string syncReplies;            // a sync stream's replies not yet sent
        bool awaitingOkay = false;
    };

    void handle(const AdbHeader& header, std::string_view payload, std::string& out);
    void open(std::uint32_t remoteId, std::string_view payload, std::string& out);
    void sendReady(std::string& out);

    PhoneIdentity m_phone;
    std::string m_input;  // received bytes not yet handled
    bool m_connected = false;
    std::uint64_t m_handshakes = 0;
    std::uint32_t m_hostMaxPayload = 4096;
    std::uint32_t m_nextLocalId = 1;
    std::map<std::uint32_t, Stream> m_streams;  // by our local id
};

}  // namespace kavori::sim
