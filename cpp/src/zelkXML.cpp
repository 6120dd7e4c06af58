///
/// \file    zelkXML.cpp
/// \brief   The collection and group loaders, the group-file writer, snapshots and restore, the
///          file search and the text escaping of the XML files.
///
#include "zelkXML.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <QtGlobal>
// Qt 5.15 deprecates its SAX classes; they are what these files are read with.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QFile>
#include <QXmlInputSource>
#include <QXmlSimpleReader>

#include "loadCollectionXMLParser.h"
#include "loadGroupXMLParser.h"
#include "restorePVGroupXMLParser.h"
#include "zelk.h"
#include "zelkPosition.h"
#include "zelkXMLHandler.h"

namespace {

const char* const kUnit = "zelkXML";
const char* const kCollectionsSignature = "ZELK::loadCollectionsFromXML(char * collectionFile)";
const char* const kGroupsSignature = "ZELK::loadGroupsFromXML(char * groupFile)";
const char* const kWriterSignature = "ZELK::group2XML(char * grpName, string fileName)";

const char* const kRootOpen = "<zelk:config>\n";
const char* const kRootClose = "</zelk:config>\n";

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

namespace {

/// The document as the prolog scan reads it: a UTF-16 file (by its byte-order mark, as the reader
/// tells it) one byte per code unit, characters beyond ASCII as '?'; any other file as its bytes.
std::string markupBytes(const QByteArray& raw) {
    const bool big = raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFE &&
                     static_cast<unsigned char>(raw[1]) == 0xFF;
    const bool little = raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
                        static_cast<unsigned char>(raw[1]) == 0xFE;
    if (!big && !little) {
        return std::string(raw.constData(), static_cast<std::size_t>(raw.size()));
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(raw.size() / 2));
    for (int k = 2; k + 1 < raw.size(); k += 2) {
        const unsigned int hi = static_cast<unsigned char>(raw[big ? k : k + 1]);
        const unsigned int lo = static_cast<unsigned char>(raw[big ? k + 1 : k]);
        const unsigned int unit = hi << 8 | lo;
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return text;
}

}  // namespace

bool zelkXML::hasInternalSubset(const std::string& document) {
    const std::string& d = document;
    std::size_t at = 0;
    while ((at = d.find('<', at)) != std::string::npos) {
        if (d.compare(at, 4, "<!--") == 0 || d.compare(at, 2, "<?") == 0) {
            const char* const close = d[at + 1] == '?' ? "?>" : "-->";
            at = d.find(close, at + 2);
            if (at == std::string::npos) {
                return false;
            }
            continue;
        }
        if (d.compare(at, 9, "<!DOCTYPE") != 0) {
            return false;  // the root element: the prolog is over
        }
        char quote = 0;  // a quoted identifier may hold '[' and '>'
        for (std::size_t k = at + 9; k < d.size(); ++k) {
            const char c = d[k];
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                return true;
            } else if (c == '>') {
                return false;
            }
        }
        return false;
    }
    return false;
}

bool zelkXML::parseFile(QXmlDefaultHandler& handler, const std::string& path) {
    QFile file(QFile::decodeName(QByteArray(path.data(), static_cast<int>(path.size()))));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // None of the files has a DTD, and the reader takes time that grows with the square of the
    // declarations in one: a file that declares any is refused before the reader sees it.
    if (hasInternalSubset(markupBytes(file.readAll()))) {
        std::cout << "ZELK XML FILE REFUSED: " << path
                  << " has a document type declaration with an internal subset (<!DOCTYPE ... [)" << std::endl;
        return false;
    }
    if (!file.seek(0)) {
        return false;
    }
    QXmlInputSource source(&file);
    QXmlSimpleReader reader;
    reader.setContentHandler(&handler);
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespaces"), true);
    reader.setFeature(QStringLiteral("http://trolltech.com/xml/features/report-whitespace-only-CharData"), false);
    return reader.parse(&source);
}

namespace {

void printVariableLines(const zelkXML::FileSearch& s, const char* variable) {
    if (s.variableSet) {
        std::cout << "NOR IN " << variable << "/=" << std::endl;
        std::cout << s.variableValue << std::endl;
    } else {
        std::cout << "OPTIONAL ENVIRONMENT VARIABLE " << variable << " IS UNDEFINED" << std::endl;
    }
}

/// Writes `text` to the file in one piece (truncating or appending), checking open, write and
/// close. A failed append cuts the file back to what it held, so no half group stays behind.
bool writeChecked(const std::string& path, const std::string& text, bool append) {
    std::error_code ec;
    const std::uintmax_t before = append ? std::filesystem::file_size(path, ec) : 0;
    const bool existed = append && !ec;
    std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    if (out.is_open()) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out.fail()) {
            return true;
        }
    }
    if (existed) {
        std::filesystem::resize_file(path, before, ec);  // best effort: a device file cannot be cut
    }
    std::cout << "FAILED TO WRITE XML FILE " << path << std::endl;
    return false;
}

}  // namespace

// --- shared by the readers and writers -----------------------------------------------------------

namespace zelkXML {

FileSearch findFile(const std::string& name, const char* variable) {
    FileSearch s;
    const char* value = std::getenv(variable);
    s.variableSet = value != nullptr;
    s.variableValue = value != nullptr ? value : "";
    s.tried = (value != nullptr ? std::string(value) : std::string(".")) + "/" + name;
    if (isRegularFile(name)) {
        s.found = true;
        s.asGiven = true;
        s.path = name;
    } else if (isRegularFile(s.tried)) {
        s.found = true;
        s.path = s.tried;
    }
    return s;
}

std::string escape(const std::string& text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += attribute ? "&quot;" : "\"";
            break;
        default:
            if (c >= 0x80) {
                out += "&#" + std::to_string(c) + ";";
            } else {
                out += ch;
            }
        }
    }
    return out;
}

bool holdsControlCharacter(const std::string& text) {
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return true;
        }
    }
    return false;
}

std::string printable(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string snapshotValueText(PVDataHolder& m, unsigned int j) {
    m.verifyIndex(j);
    char text[48];
    switch (m.dataType) {
    case ZELK_DOUBLE:
        std::snprintf(text, sizeof text, "%.17g", m.val[j].d);
        return text;
    case ZELK_FLOAT:
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(m.val[j].f));
        return text;
    default:
        return m.getAsString(j);
    }
}

int snapshotDocument(PVGroup& pg, const std::function<bool(const char*)>& writable, std::string& text) {
    const std::string group = pg.getNameAsString();
    std::size_t longest = 0;
    for (unsigned int i = 0; i < pg.npv; ++i) {
        longest = std::max(longest, zelkBounds::boundedLength(pg.pvdata[i].pv, PVNAME_SIZE));
    }
    std::vector<std::string> refused;
    if (holdsControlCharacter(group)) {
        refused.push_back(group);
    }
    std::ostringstream d;
    d << "<zelk:config>\n<zelk:group id=\"" << escape(group, true) << "\">\n";
    d << "<zelk:npv> " << pg.npv << " </zelk:npv>\n";
    for (unsigned int i = 0; i < pg.npv; ++i) {
        PVDataHolder& m = pg.pvdata[i];
        const std::string name(m.pv, zelkBounds::boundedLength(m.pv, PVNAME_SIZE));
        if (holdsControlCharacter(name)) {
            refused.push_back(name);
        }
        d << "<zelk:member><zelk:name> " << escape(name, false) << std::string(longest - name.size(), ' ')
          << " </zelk:name><zelk:nelem> " << static_cast<int>(m.nelem) << " </zelk:nelem><zelk:val> ";
        for (unsigned int j = 0; j < m.nelem; ++j) {
            const std::string v = snapshotValueText(m, j);
            if (holdsControlCharacter(v)) {
                refused.push_back(name + " value " + v);
            }
            d << escape(v, false) << " ";
        }
        const bool settable = m.status == IZELK_NORMAL && writable(name.c_str());
        d << "</zelk:val><zelk:settable> " << (settable ? "true" : "false")
          << " </zelk:settable><zelk:status> " << m.status << " </zelk:status></zelk:member>\n";
    }
    d << "</zelk:group>\n</zelk:config>";
    if (!refused.empty()) {
        for (const std::string& r : refused) {
            std::cout << "NAME " << printable(r) << " HOLDS A CONTROL CHARACTER; SNAPSHOT OF GROUP "
                      << printable(group) << " NOT WRITTEN" << std::endl;
        }
        return EZELK_CANNOT_OPEN_FILE;
    }
    text = d.str();
    return IZELK_NORMAL;
}

std::string snapshotBaseName(const std::string& group, const std::tm& local) {
    std::string name = group;
    for (char& c : name) {
#ifdef _WIN32
        if (c == '/' || c == '\\') {
#else
        if (c == '/') {
#endif
            c = '_';
        }
    }
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "_%d_%d_%d_%d:%d:%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return name + stamp;
}

bool writeNewFile(const std::string& dir, const std::string& base, const std::string& text, std::string& written) {
    namespace fs = std::filesystem;
    // A temporary name of our own, opened exclusively ("x"): no other writer shares it.
    static unsigned int serial = 0;
    std::string temp;
    std::FILE* f = nullptr;
    for (int attempt = 0; f == nullptr && attempt < 100; ++attempt) {
        temp = dir + "/." + base + "." + std::to_string(static_cast<unsigned long>(std::time(nullptr))) + "." +
               std::to_string(++serial) + ".tmp";
        f = std::fopen(temp.c_str(), "wbx");
        if (f == nullptr && errno != EEXIST) {
            break;
        }
    }
    bool ok = f != nullptr;
    if (ok) {
        ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        ok = (std::fclose(f) == 0) && ok;
    }
    for (int k = 0; ok; ++k) {
        const std::string path = dir + "/" + base + (k == 0 ? "" : "_" + std::to_string(k)) + ".xml";
        std::error_code ec;
        fs::create_hard_link(temp, path, ec);  // fails on an existing name: nothing is replaced
        if (!ec) {
            written = path;
            break;
        }
        ok = ec == std::errc::file_exists;
    }
    if (f != nullptr) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
    if (!ok) {
        std::cout << "FAILED TO WRITE XML FILE " << dir << "/" << base << ".xml" << std::endl;
    }
    return ok;
}

}  // namespace zelkXML

// --- loaders ---------------------------------------------------------------------------------------

int ZELKXMLFiles::loadCollectionsFromXML(const char* collectionFile) {
    const std::string name = collectionFile != nullptr ? collectionFile : "";
    const zelkXML::FileSearch s = zelkXML::findFile(name, ZELK_XML_PATH_VARIABLE);
    if (!s.found) {
        zelkPositionLine(kUnit, "//", 59, kCollectionsSignature);
        std::cout << "envS=" << s.tried << std::endl;
        std::cout << "COLLECTION FILE " << name << " NOT FOUND " << std::endl;
        std::cout << "IN THE CURRENT (OR GIVEN) DIRECTORY" << std::endl;
        printVariableLines(s, ZELK_XML_PATH_VARIABLE);
        return EZELK_LOAD_COLLECTION;
    }
    if (s.asGiven) {
        zelkPositionLine(kUnit, "//", 78, kCollectionsSignature);
        std::cout << " COLLECTION LOADED FROM CURRENT (OR GIVEN) DIRECTORY" << std::endl;
    }
    loadCollectionXMLParser handler;
    if (!zelkXML::parseFile(handler, s.path)) {
        return EZELK_LOAD_COLLECTION;
    }
    deviceCollectionV = handler.deviceCollectionV;
    return IZELK_NORMAL;
}

int ZELKXMLFiles::loadGroupsFromXML(const char* groupFile) {
    const std::string name = groupFile != nullptr ? groupFile : "";
    const zelkXML::FileSearch s = zelkXML::findFile(name, ZELK_XML_PATH_VARIABLE);
    if (!s.found) {
        zelkPositionLine(kUnit, "//", 135, kGroupsSignature);
        std::cout << "GROUP FILE " << name << " NOT FOUND " << std::endl;
        std::cout << "NEITHER IN THE CURRENT (OR GIVEN) DIRECTORY" << std::endl;
        printVariableLines(s, ZELK_XML_PATH_VARIABLE);
        return EZELK_LOAD_GROUP;
    }
    if (s.asGiven) {
        zelkPositionLine(kUnit, "//", 155, kGroupsSignature);
        std::cout << " GROUPS LOADED FROM CURRENT (OR GIVEN) DIRECTORY" << std::endl;
    }
    loadGroupXMLParser handler;
    if (!zelkXML::parseFile(handler, s.path)) {
        return EZELK_LOAD_GROUP;  // nothing defined, not even the groups read before the failure
    }

    for (const deviceGroup& g : handler.groups) {
        if (isGroup(g.id.c_str())) {
            zelkPositionLine(kUnit, "//", 183, kGroupsSignature);
            std::cout << "FAILED TO LOAD GROUP WITH NAME(ID) " << g.id << std::endl;
            std::cout << "AS GROUP WITH THIS NAME ALREADY EXISTS " << std::endl;
            zelkStatus.report(EZELK_GROUP_PREV_DEF);
            std::cout << "WE CONTINUE WITH LOADING ANY REMAINING GROUPS " << std::endl;
            continue;
        }
        std::vector<std::string> channels;
        for (const collectionInGroup& c : g.collections) {
            if (!isCollection(c.id.c_str())) {
                zelkPositionLine(kUnit, "//", 210, kGroupsSignature);
                std::cout << "FAILED TO LOAD COLLECTION WITH NAME(ID) " << c.id << std::endl;
                std::cout << "AS COLLECTION WITH THIS NAME DOES NOT EXIST " << std::endl;
                std::cout << "------------------------------------" << std::endl;
                std::cout << zelkStatus.code(EZELK_UNKNOWN_COLLECTION) << std::endl;
                std::cout << zelkStatus.message(EZELK_UNKNOWN_COLLECTION) << std::endl;
                std::cout << "------------------------------------" << std::endl;
                std::cout << "WE CONTINUE LOADING GROUP WITH ANY REMAINING COLLECTIONS " << std::endl;
                continue;
            }
            std::vector<std::string> devices;
            collectionFetch(c.id.c_str(), devices);
            for (const std::string& d : devices) {
                channels.push_back(d + deviceAttributeDeliminator + c.attrib);
            }
        }
        channels.insert(channels.end(), g.xmlMembers.begin(), g.xmlMembers.end());
        if (channels.empty()) {
            std::cout << "GROUP " << g.id << " NOT DEFINED AS IT HAS NO MEMBERS! " << std::endl;
            continue;
        }
        groupDefine(g.id.c_str(), channels);  // reports its own failures
    }
    return IZELK_NORMAL;
}

// --- group-file writer -----------------------------------------------------------------------------

void ZELKXMLFiles::openGroupXMLFile(std::string fileName) { writeChecked(fileName, kRootOpen, false); }

int ZELKXMLFiles::group2XML(const char* grpName, std::string fileName) {
    const std::string group = grpName != nullptr ? grpName : "";
    std::vector<std::string> members;
    const int st = groupMemberList(group.c_str(), members);

    // XML cannot carry control characters, not even as references: refuse rather than write a
    // file that no reader accepts.
    std::vector<std::string> refused;
    if (zelkXML::holdsControlCharacter(group)) {
        refused.push_back(group);
    }
    for (const std::string& m : members) {
        if (zelkXML::holdsControlCharacter(m)) {
            refused.push_back(m);
        }
    }
    if (!refused.empty()) {
        zelkPositionLine(kUnit, "//", __LINE__, kWriterSignature);
        for (const std::string& r : refused) {
            std::cout << "NAME " << zelkXML::printable(r) << " HOLDS A CONTROL CHARACTER; GROUP "
                      << zelkXML::printable(group) << " NOT WRITTEN TO " << fileName << std::endl;
        }
        return EZELK_CANNOT_OPEN_FILE;
    }

    std::ostringstream text;
    text << "\n  <zelk:group id=\"" << zelkXML::escape(group, true) << "\">\n";
    for (const std::string& m : members) {
        text << "    <zelk:member> <zelk:name>  " << zelkXML::escape(m, false) << "  </zelk:name> </zelk:member>\n";
    }
    text << "  </zelk:group>\n";
    if (!writeChecked(fileName, text.str(), true)) {
        return EZELK_CANNOT_OPEN_FILE;
    }
    return st;
}

void ZELKXMLFiles::closeGroupXMLFile(std::string fileName) { writeChecked(fileName, kRootClose, true); }

// --- snapshots and restore -------------------------------------------------------------------------

namespace {

const char* const kRestoreSignature = "ZELK::restoreFromXML(char * snapshotFile)";

/// The member names of a saved group, in order.
std::vector<std::string> memberNames(const PVGroup& g) {
    std::vector<std::string> v;
    for (unsigned int i = 0; i < g.npv; ++i) {
        v.push_back(std::string(g.pvdata[i].pv, zelkBounds::boundedLength(g.pvdata[i].pv, PVNAME_SIZE)));
    }
    return v;
}

void printFailedMembers(const PVGroup& g) {
    for (unsigned int i = 0; i < g.npv; ++i) {
        if (g.pvdata[i].status != IZELK_NORMAL) {
            g.pvdata[i].print(g.pvdata[i].nelem);
        }
    }
}

/// Takes the first definition of exactly this name out of the list.
void dropDefinition(const std::string& name) {
    for (auto it = PVGroupV.begin(); it != PVGroupV.end(); ++it) {
        if (name == it->name) {
            PVGroupV.erase(it);
            return;
        }
    }
}

}  // namespace

int ZELK::snapshot2XML(PVGroup pg) {
    const unsigned int gh = pg.groupHandle;
    if (pg.npv == 0 || pg.groupHandle == 0 || !pg.pvdata) {
        // Attached here, as the gateway attaches, so that a member not yet connected leaves the
        // others to be read instead of ending the read before it starts.
        const int attached = groupAttach(gh, pg);
        if (attached == EZELK_UNKNOWN_GROUP || attached == EZELK_INVALID_GROUP_HANDLE) {
            return attached;  // no group to save
        }
    }
    if (pg.npv == 0 || !pg.pvdata) {
        return EZELK_EMPTY_GROUP;
    }
    const int st = groupGet(gh, pg);
    if (st == EZELK_INVALID_GROUP_HANDLE || st == EZELK_PVGROUP_GROUPHANDLE_MISMATCH) {
        return st;  // nothing was read
    }
    // A member the read failed for is saved with its status and as not settable (below), so a
    // restore does not write back a value that was never read.
    HandleHelper helperCopy = handleHelper;
    const auto writable = [&](const char* pv) {
        ChannelRegalia facts;  // no access until the record says otherwise
        helperCopy.getChannelRegalia(helperCopy.getHandleFromPVWithinGroup(pv, gh), facts);
        return facts.accessWrite != 0;
    };
    std::string doc;
    if (zelkXML::snapshotDocument(pg, writable, doc) != IZELK_NORMAL) {
        return EZELK_CANNOT_OPEN_FILE;
    }
    const char* dir = std::getenv(ZELK_SAR_PATH_VARIABLE);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    std::string written;
    if (!zelkXML::writeNewFile(dir != nullptr ? dir : ".", zelkXML::snapshotBaseName(pg.getNameAsString(), local),
                               doc, written)) {
        return EZELK_CANNOT_OPEN_FILE;
    }
    return st;
}

int ZELK::restoreFromXML(const char* snapshotFile) {
    const std::string name = snapshotFile != nullptr ? snapshotFile : "";
    const zelkXML::FileSearch s = zelkXML::findFile(name, ZELK_SAR_PATH_VARIABLE);
    if (!s.found) {
        zelkPositionLine(kUnit, "//", 293, kRestoreSignature);
        std::cout << "PVGROUP FILE " << name << " NOT FOUND " << std::endl;
        std::cout << "NEITHER IN THE CURRENT (OR GIVEN) DIRECTORY NOR IN ZELK_SAR_PATH=" << s.tried << std::endl;
        return EZELK_LOAD_GROUP;
    }
    if (s.asGiven) {
        zelkPositionLine(kUnit, "//", 303, kRestoreSignature);
        std::cout << " PVGROUP LOADED FROM CURRENT (OR GIVEN) DIRECTORY" << std::endl;
    }
    restorePVGroupXMLParser first;
    if (!zelkXML::parseFile(first, s.path)) {
        return EZELK_LOAD_GROUP;
    }
    PVGroup record = first.group;
    const std::string restoreName = record.getNameAsString() + SNAPSHOT_RESTORE_SUFFIX;
    record.setName(restoreName.c_str());

    // The temporary group must be ours alone: another definition or open group of the name would
    // be written to and then closed or dropped by this restore.
    bool taken = false;
    for (const PVGroup& g : PVGroupV) {
        taken = taken || restoreName == g.name;
    }
    {
        RegistryLock lock;
        taken = taken || gs.get<by_groupName>().count(restoreName) != 0;
    }
    if (taken) {
        zelkPositionLine(kUnit, "//", __LINE__, kRestoreSignature);
        std::cout << "GROUP " << restoreName << " ALREADY EXISTS; NOTHING RESTORED FROM " << s.path << std::endl;
        zelkStatus.report(EZELK_GROUP_PREV_DEF);
        return EZELK_GROUP_PREV_DEF;
    }
    PVGroupV.push_back(record);

    unsigned int groupHandle = 0;
    int st = IZELK_NORMAL;
    try {
        st = groupOpen(record, groupHandle);
    } catch (...) {
        dropDefinition(restoreName);
        throw;
    }
    if (st != IZELK_NORMAL) {
        zelkPositionLine(kUnit, "//", 335, kRestoreSignature);
        std::cout << "GROUP OPEN REPORTS FOLLOWING ERROR " << std::endl;
        printFailedMembers(record);
    }

    const auto giveUp = [&]() {
        if (groupHandle != 0) {
            groupClose(groupHandle, false, false);  // also drops the definition
        } else {
            dropDefinition(restoreName);
        }
        return static_cast<int>(EZELK_LOAD_GROUP);
    };
    restorePVGroupXMLParser second;
    if (!zelkXML::parseFile(second, s.path)) {
        return giveUp();
    }
    if (memberNames(second.group) != memberNames(first.group)) {
        // The file changed between the readings: its values may belong to other channels.
        zelkPositionLine(kUnit, "//", __LINE__, kRestoreSignature);
        std::cout << "SNAPSHOT FILE " << s.path << " CHANGED WHILE BEING RESTORED; NOTHING WRITTEN" << std::endl;
        return giveUp();
    }
    record.pvdata = second.group.pvdata;
    record.npv = second.group.npv;
    record.statusGroup = second.group.statusGroup;
    record.memberMap = second.group.memberMap;
    record.groupHandle = groupHandle;
    record.setName(restoreName.c_str());

    st = groupSet(groupHandle, record);
    if (st != IZELK_NORMAL) {
        zelkPositionLine(kUnit, "//", 372, kRestoreSignature);
        std::cout << "GROUP SET REPORTS FOLLOWING ERROR " << std::endl;
        printFailedMembers(record);
    }
    groupClose(groupHandle, false, false);
    return st;
}

QT_WARNING_POP
