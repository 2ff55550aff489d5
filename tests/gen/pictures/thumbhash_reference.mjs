// Reference answers of the published ThumbHash package, for the C++ tests.
//   encode W H FILE   prints the hash of FILE's raw RGBA pixels as hex
//   decode HEX        prints "W H RGBA-HEX" of the placeholder
import { readFileSync } from 'node:fs'
import { rgbaToThumbHash, thumbHashToRGBA } from 'thumbhash'

const [command, ...args] = process.argv.slice(2)
if (command === 'encode') {
  const [w, h, file] = args
  const hash = rgbaToThumbHash(Number(w), Number(h), new Uint8Array(readFileSync(file)))
  console.log(Buffer.from(hash).toString('hex'))
} else if (command === 'decode') {
  const { w, h, rgba } = thumbHashToRGBA(new Uint8Array(Buffer.from(args[0], 'hex')))
  console.log(`${w} ${h} ${Buffer.from(rgba).toString('hex')}`)
} else {
  process.exit(2)
}
