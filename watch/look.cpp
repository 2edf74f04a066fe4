/*
 * Runs the display survey at configuration depth and flattens its result into the DisplayLook that
 * the watch's rule works from.
 */
#include "watch/look.h"

CGError look_at_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplayLook *look,
                         const MonitorChoice &choice, LidPosition lid) {
    DisplaySurvey survey;
    const CGError error = survey_displays(calls, preferred, choice, SurveyDepth::configuration, &survey,
                                          lid == LidPosition::closed);
    *look = {};
    // The copy goes ahead whatever the survey returned, so a failed look overwrites the old one
    // too; check the returned error before using it.
    look->lid = lid;
    look->builtin = survey.snapshot.builtin;
    look->panel = survey.panel;
    look->awake_externals = survey.snapshot.awake_externals;
    look->online_externals = survey.online_externals;
    look->cut_short = survey.cut_short;
    look->shape = survey.shape;
    look->online_passed_over = survey.online_passed_over;
    look->first_chosen = survey.first_chosen;
    look->first_passed_over = survey.first_passed_over;
    look->external = survey.snapshot.external;
    // With two displays online, slots 0 and 1 are filled and the rest keep the zeros of the reset
    // above.
    for (uint32_t index = 0; index < survey.online_externals; ++index) {
        look->online_ids[index] = survey.online[index];
        look->online_asleep[index] = survey.online_asleep[index];
    }
    return error;
}
