// The host word of the partition formats: GPT.
#pragma once

bool create_gpt_by_parameter(const char *parameterPath, const char *outputPath);
