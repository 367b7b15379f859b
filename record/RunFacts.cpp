/*
 * One RunFacts per process, created on first call, shared by every caller.
 */
#include "record/RunFacts.hpp"

RunFacts &run_facts()
{
    static RunFacts facts;
    return facts;
}
