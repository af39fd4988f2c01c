/*
 * Holds the fixed texts a run prints. The driver prints most of them with puts, which adds the
 * line end, so none carries one itself.
 */
#ifndef HULLPEEL_CLI_MESSAGES_H
#define HULLPEEL_CLI_MESSAGES_H

inline constexpr char MESSAGE_BAD_ARGUMENT[] = "ERROR: Couldn't read command line argument!";
inline constexpr char MESSAGE_CANNOT_OPEN_INPUT[] = "ERROR: Can't open input file for reading!";
inline constexpr char MESSAGE_IO_ERROR[] = "ERROR: General I/O error during reading/writing!";
inline constexpr char MESSAGE_NOT_AN_IMAGE[] = "ERROR: This is not a Disk Copy image!";
inline constexpr char MESSAGE_BACKUP_FAILED[] = "FAILED! Exiting...";
inline constexpr char MESSAGE_OUT_OF_MEMORY[] = "ERROR: Out of memory!";
/* Also shown when another program holds the image, at its opening, during the backup or just
   before the strip. */
inline constexpr char MESSAGE_CANNOT_OPEN_OUTPUT[] = "ERROR: Can't open output file for writing!";

/* Ends in a space, not a line end: the driver prints it with fputs, and the result follows on the
   same line. */
inline constexpr char MESSAGE_BACKUP_PROGRESS[] = "Creating backup of disk image... ";
inline constexpr char MESSAGE_BACKUP_DONE[] = "OK.";
inline constexpr char MESSAGE_STRIPPED_WITH_TAGS[] = "Disk Copy header and tag data were successfully stripped.";
inline constexpr char MESSAGE_STRIPPED[] = "Disk Copy header was successfully stripped.";

inline constexpr char MESSAGE_PAUSE_PROMPT[] = "Press any key to continue . . . ";

#endif
