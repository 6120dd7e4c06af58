///
/// \file    channelRegalia.h
/// \brief   ChannelRegalia: what channel access reports about one channel's connection (channel id,
///          host, native count and type, access rights, record class, connection state).
///
#ifndef ZELK_CHANNEL_REGALIA_H
#define ZELK_CHANNEL_REGALIA_H

#include <string>

#include <cadef.h>

#include "zelkBounds.h"
#include "zelkStatus.h"

/// Room for the server's "host:port" text, terminator included.
const unsigned short CHANNEL_HOSTNAME_SIZE = 256;

class ChannelRegalia {
public:
    // What requests and events read (the connect flag, access rights, native count and type)
    // first: the record keeps its regalia among its hot members.
    bool connectFlag;
    unsigned short accessRead;
    unsigned short accessWrite;
    unsigned int nelem;
    chtype dataType;  // native field type, -1 while unknown
    chid channelID;
    int connectionState;      // CA_OP_CONN_UP or CA_OP_CONN_DOWN
    int zelkConnectionState;  // one of the ZELK_CS_STATE codes
    // Points into a process-wide table, never into channel access: the text channel access
    // hands out dies with the connection, while copies of this record (in callers, in the
    // gateway) outlive it. Servers are few, so records share their texts.
    const char* hostName;
    dbr_class_name_t className;
    ZELKStatus zelkStatus;

    ChannelRegalia()
        : connectFlag(false),
          accessRead(0),
          accessWrite(0),
          nelem(1),
          dataType(-1),
          channelID(nullptr),
          connectionState(CA_OP_CONN_DOWN),
          zelkConnectionState(IZELK_CS_NEVER_CONN),
          hostName("") {
        className[0] = '\0';
    }

    void setConnectFlag(bool c) { connectFlag = c; }
    /// Takes the text (cut to CHANNEL_HOSTNAME_SIZE - 1 characters); null gives the empty text.
    void setHostName(const char* h) { hostName = internHostName(h); }
    void setDataType(chtype d) { dataType = d; }
    void setAccessRead(unsigned short r) { accessRead = r; }
    void setReadAccess(unsigned short r) { accessRead = r; }
    void setAccessWrite(unsigned short w) { accessWrite = w; }
    void setWriteAccess(unsigned short w) { accessWrite = w; }
    void setNelem(unsigned int n) { nelem = n; }
    void setConnectionState(int c) { connectionState = c; }
    void setZelkConnectionState(int c) { zelkConnectionState = c; }
    /// Copies a class name of at most 40 bytes (a DBR_CLASS_NAME value need not be terminated)
    /// and terminates it.
    void setClassName(const char* c) {
        zelkBounds::copyBounded(className, sizeof className, c, sizeof(dbr_class_name_t));
    }

    chid getChannelID() const { return channelID; }
    bool getConnectFlag() const { return connectFlag; }
    const char* getHostName() const { return hostName; }
    std::string getHostNameAsString() const { return hostName; }
    chtype getDataType() const { return dataType; }
    const char* getClassName() const { return className; }
    std::string getClassNameAsString() const {
        return std::string(className, zelkBounds::boundedLength(className, sizeof className));
    }
    unsigned short getAccessRead() const { return accessRead; }
    unsigned short getReadAccess() const { return accessRead; }
    unsigned short getAccessWrite() const { return accessWrite; }
    unsigned short getWriteAccess() const { return accessWrite; }
    unsigned int getNelem() const { return nelem; }
    int getConnectionState() const { return connectionState; }
    int getZelkConnectionState() const { return zelkConnectionState; }

    std::string getConnectionStateAsString() const {
        switch (connectionState) {
        case CA_OP_CONN_UP:
            return "CA_OP_CONN_UP";
        case CA_OP_CONN_DOWN:
            return "CA_OP_CONN_DOWN";
        default:
            return "CA_OP_CONN is UNKNOWN: THIS SHOULD NEVER APPEAR!";
        }
    }

    /// The shared copy of a host text, cut to CHANNEL_HOSTNAME_SIZE - 1 characters; "" for null
    /// or when memory is exhausted. Valid until the process ends.
    static const char* internHostName(const char* h) noexcept;

    /// The library state's code text, e.g. "CHANNEL STATE: IZELK_CS_CONN".
    std::string getZelkConnectionStateAsString() { return zelkStatus.asString(zelkConnectionState); }
};

#endif  // ZELK_CHANNEL_REGALIA_H
