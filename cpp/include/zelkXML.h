///
/// \file    zelkXML.h
/// \brief   The facade's XML operations: the collection and group loaders, the group-file writer,
///          and the file search and text escaping that the XML readers and writers share.
///
/// Everything here runs on the caller's thread and touches only the definition and collection
/// lists (no lock, no channel access). The operations use nothing but Connect, so they sit in a
/// base of the facade class.
///
#ifndef ZELK_XML_H
#define ZELK_XML_H

#include <ctime>
#include <functional>
#include <string>

#include "connect.h"

/// Variable naming the directory of collection and group files.
const char* const ZELK_XML_PATH_VARIABLE = "ZELK_XML_PATH";
/// Variable naming the directory of snapshot files.
const char* const ZELK_SAR_PATH_VARIABLE = "ZELK_SAR_PATH";

namespace zelkXML {

/// Where the file search looked and what it found.
struct FileSearch {
    bool found = false;
    bool asGiven = false;      // found under the name as given
    std::string path;          // the file to read when found
    std::string tried;         // directory + "/" + name
    bool variableSet = false;
    std::string variableValue;
};

/// The name as given when such a file exists, else the directory named by `variable` ("." when
/// unset; an empty value gives the root) + "/" + the name.
FileSearch findFile(const std::string& name, const char* variable);

/// Text for element content: & < > as entity references, bytes of 0x80 and above as character
/// references (the reader takes the file as UTF-8, and the names are Latin-1 bytes). With
/// `attribute` the double quote is escaped as well.
std::string escape(const std::string& text, bool attribute);

/// True when the text holds a byte XML cannot carry, even escaped: a control character other
/// than tab, line feed and carriage return.
bool holdsControlCharacter(const std::string& text);

/// The text with control characters shown as \xNN, for messages.
std::string printable(const std::string& text);

/// One element of a member as a snapshot writes it: doubles with 17 significant digits and floats
/// with 9, so that they read back to the same value; other types as the record's text accessor
/// gives them. Throws std::out_of_range for an element beyond the record's value array.
std::string snapshotValueText(PVDataHolder& m, unsigned int j);

/// The snapshot document of a group record as it stands; `writable` tells for a member's channel
/// name whether its channel may be written. A member is settable when its status is 1 and its
/// channel may be written: a restore writes no value that was not read. 1, or EZELK_CANNOT_OPEN_FILE (after naming them)
/// when a name or value holds a control character, which XML cannot carry.
int snapshotDocument(PVGroup& pg, const std::function<bool(const char*)>& writable, std::string& text);

/// "<group>_<year>_<month>_<day>_<hour>:<minute>:<second>" without zero padding; '/' (and '\\'
/// on Windows) in the group name become '_', so the name stays one file in the directory.
std::string snapshotBaseName(const std::string& group, const std::tm& local);

/// Writes the text to a temporary file in `dir` and links it into place as `base`.xml, or
/// `base`_1.xml, _2, ... when that exists (a snapshot in the same second never replaces an
/// earlier one); a reader never sees half a file. True with the file's path in `written`; on
/// failure the path is printed and nothing is left behind.
bool writeNewFile(const std::string& dir, const std::string& base, const std::string& text, std::string& written);

}  // namespace zelkXML

class ZELKXMLFiles : public Connect {
public:
    /// Replaces all collections with those of the file: 1, or EZELK_LOAD_COLLECTION when the file is
    /// not found or does not parse (the list unchanged).
    int loadCollectionsFromXML(const char* collectionFile);
    /// Defines the groups of the file: 1 when it was found and parsed, whatever became of single
    /// groups; EZELK_LOAD_GROUP when not found or not parsed (nothing defined).
    int loadGroupsFromXML(const char* groupFile);

    /// Creates (or empties) the file with the opening root element; a failure is printed.
    void openGroupXMLFile(std::string fileName);
    /// Appends the group with its member names: the member-list status (1, or EZELK_UNKNOWN_GROUP
    /// with an empty group written), or EZELK_CANNOT_OPEN_FILE when nothing could be written (a
    /// name with a control character, or a failed write, after which the file is cut back).
    int group2XML(const char* grpName, std::string fileName);
    /// Appends the closing root element; a failure is printed.
    void closeGroupXMLFile(std::string fileName);
};

#endif  // ZELK_XML_H
