// The access a file written for OUT is given: a new file the input's
// permission bits less the umask, as cp gives them; a file that replaces an
// existing one that file's mode, owner and group, access control list
// (libacl) and extended attributes, given again after its last write.
#pragma once

#include "files/outcome.hpp"

#include <string>

#include <sys/stat.h>

namespace strmfix {

// The mode of a new OUT made from an input of status `input`: its
// permission bits less the umask, as cp gives them; those of a new file
// for a stream.
mode_t new_file_mode(const struct stat& input);

// The access of an existing file, carried over to the file that replaces
// it.
class CarriedAccess {
public:
    CarriedAccess() = default;

    // Gives the file open as `to`, made to replace the file `from` of
    // status `existing`, its owner and group, mode, access control list and
    // extended attributes. A failure names the file as `name`; one to give
    // it the owner or group sets `write_in_place_instead`: the existing file
    // can still be written where it lies.
    static Outcome<CarriedAccess> carry(const std::string& from, const struct stat& existing, int to,
                                        const std::string& name, bool* write_in_place_instead = nullptr);

    // Whether an existing file's access was carried.
    bool carried() const noexcept { return !from_.empty(); }

    // Gives the file open as `to` its mode and attributes again, once it
    // holds all its data, where it has any that a write clears; a mode the
    // system does not keep is told.
    Outcome<void> give_again(int to, const std::string& name) const;

private:
    std::string from_;  // the file replaced, read again after the last write
    mode_t mode_ = 0;   // the mode it was given
    bool again_ = true; // a write may clear some of it
};

} // namespace strmfix
