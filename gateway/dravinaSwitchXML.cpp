///
/// \file    dravinaSwitchXML.cpp
/// \brief   Loading collection and group files: one load of each kind per set-up; after it the
///          method lists what was loaded instead of reading again (close-all clears the flags).
///
#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

/// The file-name argument, whole: a path is not a channel name and is never cut, nor read up to a
/// NUL it holds.
bool fileNameArg(const Call& call, const char* usage, std::string& fileName) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid number of arguments %d. Input: '%s', fileName \n", call.nrhs, usage);
        return false;
    }
    if (!readText(call.prhs[1], fileName)) {
        mexPrintf("filename does not have a string value \n");
        return false;
    }
    if (holdsNul(call.prhs[1])) {
        mexPrintf("filename of %d characters holds a NUL character; nothing loaded \n",
                  static_cast<int>(mxGetNumberOfElements(call.prhs[1])));
        return false;
    }
    return true;
}

void caseLoadXMLCollections(Call& call) {
    std::string fileName;
    if (!fileNameArg(call, "loadXMLCollections", fileName)) {
        return;
    }
    if (collectionsLoaded) {
        std::vector<std::string> names;
        zelk.collectionList(names);
        mexPrintf("Collections already loaded from XML. Collection names are:\n");
        for (const std::string& n : names) {
            mexPrintf("%s \n", n.c_str());
        }
        return;
    }
    status = zelk.loadCollectionsFromXML(fileName.c_str());
    if (status == EZELK_LOAD_COLLECTION) {
        printStatus(status);
    } else {
        collectionsLoaded = true;
    }
}

void caseLoadXMLGroups(Call& call) {
    std::string fileName;
    if (!fileNameArg(call, "loadXMLGroups", fileName)) {
        return;
    }
    if (groupsLoaded) {
        std::vector<std::string> names;
        zelk.groupList(names);
        mexPrintf("Groups already loaded from XML. Group names are listed.\n");
        mexPrintf("pelmo ('listGroupMembers', <groupName>) will list the members of the given group. \n");
        for (const std::string& n : names) {
            mexPrintf("%s \n", n.c_str());
        }
        return;
    }
    status = zelk.loadGroupsFromXML(fileName.c_str());
    if (status == EZELK_LOAD_GROUP) {
        printStatus(status);
    } else {
        groupsLoaded = true;
    }
}

const CaseRegistration registration({
    {900, caseLoadXMLCollections},
    {901, caseLoadXMLGroups},
});

}  // namespace

}  // namespace NS_PELMO
