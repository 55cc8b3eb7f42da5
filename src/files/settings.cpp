/*
 * Holds mutable global settings; static initialisers in other source files cannot rely on the
 * strings.
 */
#include "kelvora/settings.h"

bool saveClouds = false;
std::string dir;
std::string file;
bool GageRR = false;
std::string Operator = "99";
std::string Casting = "Z";
std::string Run = "1";
std::string GageRRFolder;
double parallelDistanceTime = 0.0;
