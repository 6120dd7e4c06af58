///
/// \file    restorePVGroupXMLParser.h
/// \brief   SAX handler of snapshot files, which turns one saved group into a `PVGroup` of its
///          settable members (values as strings), and `SplitString`, which splits a value text
///          into its elements.
///
/// Everything a file could overrun is refused rather than cut: the parse fails (the restore
/// then answers EZELK_LOAD_GROUP) with a line saying what was refused.
///
#ifndef ZELK_RESTORE_PVGROUP_XML_PARSER_H
#define ZELK_RESTORE_PVGROUP_XML_PARSER_H

#include <string>
#include <vector>

#include <QtGlobal>
// Qt 5.15 deprecates its SAX classes; they are what these files are read with.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QString>
#include <QXmlDefaultHandler>

#include "PVGroup.h"
#include "zelkXMLHandler.h"

/// Settable members one snapshot restores at most.
const unsigned int SNAPSHOT_MAX_MEMBERS = 500;
/// Elements one member of a snapshot may hold.
const unsigned int SNAPSHOT_MAX_NELEM = 1000000;
/// Appended to the saved group's name to name the temporary group of a restore.
const char* const SNAPSHOT_RESTORE_SUFFIX = "Restore";

/// The pieces of `str` between the characters `c`, empty pieces included: "a  b" at ' ' gives
/// "a", "", "b"; an empty text gives one empty piece.
std::vector<std::string> SplitString(const char* str, char c);

class restorePVGroupXMLParser : public QXmlDefaultHandler {
public:
    restorePVGroupXMLParser();
    ~restorePVGroupXMLParser() override;

    bool startElement(const QString& namespaceURI, const QString& localName, const QString& qName,
                      const QXmlAttributes& attributes) override;
    bool endElement(const QString& namespaceURI, const QString& localName, const QString& qName) override;
    bool characters(const QString& str) override;

    PVGroup group;  // the saved group: its settable members, in file order

    enum State {
        NotWaiting,             // text here fails the parse
        WaitingForConfig,       // inside the root, before the group
        WaitingForNPV,          // ignored
        WaitingForGroup,        // inside the group, between members
        WaitingForDescription,  // ignored
        WaitingForStatusGroup,  // ignored
        WaitingForMember,       // inside a member, between its fields
        WaitingForName,         // the member's channel name
        WaitingForNelem,        // the member's element count
        WaitingForStatus,       // ignored
        WaitingForRule,         // ignored
        WaitingForVal,          // the member's values
        WaitingForSettable      // whether the member is restored
    };
    State state = NotWaiting;
    PVGroupMembers pvd;     // the member slots, made at the group's start
    bool settable = false;  // of the member being read
    unsigned int icount = 0;  // settable members stored so far

    static const QString tagConfig;
    static const QString tagGroup;
    static const QString tagNPV;
    static const QString tagDescription;
    static const QString tagStatusGroup;
    static const QString tagMember;
    static const QString tagName;
    static const QString tagNelem;
    static const QString tagStatus;
    static const QString tagRule;
    static const QString tagVal;
    static const QString tagSettable;

private:
    bool takeText();
    bool handleStart(const QString& name, const QXmlAttributes& attributes);
    bool handleEnd(const QString& name);
    bool refuse(const std::string& why);

    QString pendingText;
    zelkXML::Nesting nesting;
    bool groupSeen = false;
    PVDataHolder member;  // the member being read; stored in a slot at its end when settable
};

QT_WARNING_POP

#endif  // ZELK_RESTORE_PVGROUP_XML_PARSER_H
