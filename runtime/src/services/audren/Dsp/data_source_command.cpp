/*
 * Packs one voice channel's fields into the form DataSourceHelper takes, which then decodes,
 * resamples and advances the voice state. The command forms share this path and differ in the
 * format and quality they carry.
 */
#include "services/audren/Dsp/data_source_command.h"

#include <span>

#include "services/audren/Dsp/data_source_helper.h"

namespace zolt::audren {

void DataSourceCommand::Process(CommandList& list) {
  float* output = list.GetBuffer(output_index);
  // Without a buffer or a state the frame is skipped, and the state does not advance.
  if (output == nullptr || state == nullptr) return;
  DataSourceHelper::WaveBufferInformation info;
  info.source_sample_rate = sample_rate;
  info.pitch = pitch;
  if (format == SampleFormat::Adpcm) {
    info.coefficients = coefficients;
    info.coefficients_size = coefficients_size;
  }
  info.channel_index = channel_index;
  info.channel_count = channel_count;
  info.flags = flags;
  info.quality = quality;
  info.format = format;
  DataSourceHelper::ProcessWaveBuffers({output, list.sample_count}, info, wave_buffers, *state, list.sample_rate,
                                       list.sample_count);
}

CommandType DataSourceVersion2Command::GetCommandType() const {
  switch (format) {
    case SampleFormat::PcmFloat: return CommandType::PcmFloatDataSourceVersion2;
    case SampleFormat::Adpcm: return CommandType::AdpcmDataSourceVersion2;
    // Formats other than PcmFloat and Adpcm report as PcmInt16.
    default: return CommandType::PcmInt16DataSourceVersion2;
  }
}

}  // namespace zolt::audren
