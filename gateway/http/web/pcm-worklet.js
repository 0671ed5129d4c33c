// Turns the microphone into 16-bit little-endian mono PCM at the context's
// rate (8000 Hz where the browser allows such a context) and hands it to the
// page in pieces of about 32 ms, with the piece's peak level for the meter.
'use strict';

const PIECE_SECONDS = 0.032;

class PcmPieces extends AudioWorkletProcessor {
  constructor() {
    super();
    this.size = Math.max(128, Math.round(sampleRate * PIECE_SECONDS));
    this.bytes = new ArrayBuffer(this.size * 2);
    this.view = new DataView(this.bytes);
    this.fill = 0;
    this.peak = 0;
    this.stopped = false;
    this.port.onmessage = (event) => {
      if (event.data === 'flush') {
        this.post();
        this.stopped = true;
        this.port.postMessage({ flushed: true });
      }
    };
  }

  post() {
    if (this.fill === 0) return;
    const pcm = this.bytes.slice(0, this.fill * 2);
    this.port.postMessage({ pcm, peak: this.peak }, [pcm]);
    this.fill = 0;
    this.peak = 0;
  }

  process(inputs) {
    if (this.stopped) return false;
    const input = inputs[0];
    if (!input || input.length === 0) return true;
    // Mono: the first channel; a stereo microphone carries the same voice on both.
    const samples = input[0];
    for (let i = 0; i < samples.length; i++) {
      const x = Math.max(-1, Math.min(1, samples[i]));
      const level = Math.abs(x);
      if (level > this.peak) this.peak = level;
      this.view.setInt16(2 * this.fill++, Math.round(x < 0 ? x * 32768 : x * 32767), true);
      if (this.fill === this.size) this.post();
    }
    return true;
  }
}

registerProcessor('pcm-pieces', PcmPieces);
