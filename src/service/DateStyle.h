#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace orvane {

// A date style named by its fields (an ICU skeleton such as "MMMdjmm"), turned into the locale's
// own pattern the way the desktop's date formatting does. Screens use the named styles below and
// never write patterns themselves.
struct DateStyle
{
    // Fields, in ICU skeleton letters.
    QString skeleton;
    // The zone the date is written in; the viewer's own when absent.
    std::optional<QTimeZone> timeZone;
    // Adds the zone's generic-location name ("Los Angeles Time").
    bool showsZoneName = false;
    // An ICU locale name ("en_US"); the viewer's locale when empty.
    QString locale;

    // Full weekday, abbreviated month, day, hour with am/pm, minute: "Friday, Jun 12, 1:30 PM".
    static DateStyle weekdayMonthDayTime();
    // Abbreviated weekday, month, day, hour, minute: "Fri, Jun 12, 1:30 PM".
    static DateStyle shortWeekdayMonthDayTime();
    // Abbreviated month, day, hour, minute: "Jun 12, 1:30 PM".
    static DateStyle monthDayTime();
    // Abbreviated month, day, year, hour, minute: "Jun 12, 2026, 1:30 PM".
    static DateStyle monthDayYearTime();

    DateStyle inZone(const QTimeZone &zone) const;
    QString format(const QDateTime &date) const;
};

} // namespace orvane
