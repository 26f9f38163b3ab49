// Decodes TIFFs with geotiff.js in Debian's Chromium, headless, where its
// WebP blocks go through the browser's own decoder, and compares every
// image of each but its mask images with the pixels GDAL read: usage
//   node browsercheck.js GEOTIFFJS CASES.json
// CASES.json lists {"tiff": path, "levels": [{"raw": path, "width": w,
// "height": h, "samples": s}], "colours": "exact" | "alpha"}: "exact"
// wants every sample equal where the alpha is 255 (every pixel without
// alpha), "alpha" the alpha alone. Prints a line a case and level, and
// ends with status 1 when any differs. Run by bench/browsercheck.
const fs = require('fs');
const puppeteer = require('puppeteer-core');

function compare(got, want, samples, colours) {
  let differ = 0;
  for (let p = 0; p < want.length / samples; p++) {
    const opaque = samples === 3 || want[p * samples + 3] === 255;
    for (let s = 0; s < samples; s++) {
      const check = samples === 3 ? true : s === 3 || (colours === 'exact' && opaque);
      if (check && got[p * samples + s] !== want[p * samples + s]) {
        differ++;
        break;
      }
    }
  }
  return differ;
}

async function main() {
  const [geotiffjs, casesfile] = process.argv.slice(2);
  const cases = JSON.parse(fs.readFileSync(casesfile, 'utf8'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  let failed = 0;
  try {
    const page = await browser.newPage();
    await page.goto('about:blank');
    await page.addScriptTag({ path: geotiffjs });
    for (const c of cases) {
      const bytes = fs.readFileSync(c.tiff).toString('base64');
      // Every image of the file, decoded in the page, back as base64.
      const decoded = await page.evaluate(async (b64) => {
        const raw = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
        const tiff = await GeoTIFF.fromArrayBuffer(raw.buffer);
        const out = [];
        for (let i = 0; i < await tiff.getImageCount(); i++) {
          const image = await tiff.getImage(i);
          // Mask images (NewSubfileType 4) are not among GDAL's levels.
          if ((image.fileDirectory.getValue('NewSubfileType') ?? 0) & 4)
            continue;
          const pixels = await image.readRasters({ interleave: true });
          let text = '';
          for (let at = 0; at < pixels.length; at += 0x8000)
            text += String.fromCharCode.apply(null, pixels.subarray(at, at + 0x8000));
          out.push({ width: image.getWidth(), height: image.getHeight(),
                     samples: image.getSamplesPerPixel(), data: btoa(text) });
        }
        return out;
      }, bytes);
      if (decoded.length !== c.levels.length) {
        console.log(`${c.tiff}: ${decoded.length} images, GDAL ${c.levels.length}`);
        failed++;
        continue;
      }
      c.levels.forEach((want, i) => {
        const got = decoded[i];
        const gotbytes = Buffer.from(got.data, 'base64');
        const wantbytes = fs.readFileSync(want.raw);
        const same = got.width === want.width && got.height === want.height &&
                     got.samples === want.samples && gotbytes.length === wantbytes.length;
        const differ = same ? compare(gotbytes, wantbytes, want.samples, c.colours) : -1;
        console.log(`${c.name} level ${i}: ${got.width} x ${got.height} x ${got.samples}, ` +
                    (differ === 0 ? 'the same' : differ < 0 ? 'another shape'
                                                        : `${differ} pixels differ`));
        if (differ !== 0)
          failed++;
      });
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(2); });
