#!/usr/bin/env python3
"""Writes src/formatter/emoji_names.inc: spoken emoji names to their characters.

The names are the Unicode character names (lower case, "-" as a space) of the emoji and symbol
blocks, read from Debian's unicode-data, plus a list of everyday aliases that win over a
character name of the same spelling.

    python3 tools/gen_emoji_names.py [/usr/share/unicode/UnicodeData.txt] > src/formatter/emoji_names.inc
"""
import sys

RANGES = [(0x2300, 0x23FF), (0x2600, 0x27BF), (0x2B00, 0x2BFF), (0x1F300, 0x1FAFF)]
EXCLUDED = set(range(0x1F3FB, 0x1F400)) | {0x1F51F}  # skin-tone modifiers, keycap ten
WITH_VS16 = {0x2708, 0x270F}

ALIASES = """
100 1F4AF; alien 1F47D; angel 1F607; angry 1F620; anguished 1F627; apple 1F34E; astonished 1F632;
basketball 1F3C0; bear 1F43B; bee 1F41D; beer 1F37A; big smile 1F603; birthday 1F382;
black smiling 263B; blush 1F60A; book 1F4D6; boom 1F4A5; burger 1F354; cake 1F382; car 1F697;
cat 1F431; celebrate 1F389; celebration 1F389; champagne 1F37E; check 2705; check mark 2705;
clap 1F44F; clapping 1F44F; clock 1F550; clown 1F921; coffee 2615; cold 1F976; confounded 1F616;
confused 1F615; cool 1F60E; cow 1F42E; cross 274C; crossed fingers 1F91E; cry 1F622; crying 1F622;
crying cat 1F63F; dash 1F4A8; devil 1F608; diamond 1F48E; disappointed 1F61E;
disappointed but relieved 1F625; disguised 1F978; dizzy 1F635; dog 1F436; dotted line 1FAE5;
drooling 1F924; earth 1F30D; exclamation 2757; expressionless 1F611; eye roll 1F644;
facepalm 1F926; fearful 1F628; fingers crossed 1F91E; first quarter moon with 1F31B; fist 270A;
fist bump 1F44A; flex 1F4AA; flower 1F338; flushed 1F633; folded hands 1F64F; football 1F3C8;
fox 1F98A; freezing 1F976; fries 1F35F; frog 1F438; full moon with 1F31D; gem 1F48E; gift 1F381;
giraffe 1F992; globe 1F30D; grimace 1F62C; grimacing 1F62C; grin 1F601; grinning 1F600;
haha 1F602; hamster 1F439; happy 1F60A; headphones 1F3A7; heart 2764 FE0F; heart eyes 1F60D;
high five 270B; hot 1F975; house 1F3E0; hug 1F917; hugging 1F917; hundred 1F4AF; hushed 1F62F;
idea 1F4A1; joy 1F602; kiss 1F618; kissing 1F617; laptop 1F4BB; last quarter moon with 1F31C;
laugh 1F602; laughing 1F602; light bulb 1F4A1; like 1F44D; lion 1F981; lit 1F525; lol 1F602;
loudly crying 1F62D; love 1F60D; lying 1F925; mad 1F621; mask 1F637; medal 1F3C5; meh 1F610;
melting 1FAE0; mic 1F3A4; mind blown 1F92F; money 1F4B0; money face 1F911; money mouth 1F911;
monkey 1F435; moon 1F319; muscle 1F4AA; music 1F3B5; nauseated 1F922; nerd 1F913; nervous 1F62C;
neutral 1F610; new moon with 1F31A; ok 1F44C; ok hand 1F44C; okay 1F44C; overheated 1F975;
panda 1F43C; party 1F973; partying 1F973; peace 270C FE0F; pensive 1F614; persevering 1F623;
person with pouting 1F64E; phone 1F4F1; pig 1F437; pin 1F4CC; pizza 1F355; plane 2708 FE0F;
pleading 1F97A; please 1F64F; point up 261D FE0F; poop 1F4A9; poop face 1F4A9; pouting 1F621;
pouting cat 1F63E; pray 1F64F; praying 1F64F; puppy eyes 1F97A; question 2753; rage 1F621;
rain 1F327 FE0F; red heart 2764 FE0F; relieved 1F60C; robot 1F916; rofl 1F923; rolling eyes 1F644;
sad 1F622; salute 1FAE1; saluting 1FAE1; scream 1F631; see no evil 1F648; shaking 1FAE8;
shocked 1F631; shush 1F92B; sick 1F912; sleeping 1F634; sleepy 1F634; slightly frowning 1F641;
slightly smiling 1F642; smile 1F60A; smiley 1F60A; smiley face 1F60A; smiling 1F60A; smirk 1F60F;
smirking 1F60F; sneezing 1F927; sob 1F62D; sobbing 1F62D; soccer 26BD; star 2B50; strong 1F4AA;
sun 2600 FE0F; sun with 1F31E; sunglasses 1F60E; surprised 1F62E; sweat 1F605; sweat drops 1F4A6;
sweat smile 1F605; tada 1F389; tears of joy 1F602; thank you 1F64F; think 1F914; thinking 1F914;
thumb up 1F44D; thumbs down 1F44E; thumbs up 1F44D; tick 2705; tired 1F629; tongue 1F61B;
tree 1F333; triumph 1F624; unamused 1F612; unicorn 1F984; upside down 1F643; victory 270C FE0F;
vomit 1F92E; warning 26A0 FE0F; wave 1F44B; waving 1F44B; weary 1F629; weary cat 1F640;
white frowning 2639; white smiling 263A; wind blowing 1F32C; wine 1F377; wink 1F609;
winking 1F609; wolf 1F43A; worried 1F61F; x 274C; yawn 1F971; yawning 1F971; yum 1F60B;
zany 1F92A; zebra 1F993; zipper mouth 1F910; zzz 1F4A4
"""


def parse_aliases():
    out = []
    for item in " ".join(ALIASES.split()).split(";"):
        words = item.split()
        codes = []
        while words and all(c in "0123456789ABCDEF" for c in words[-1]) and len(words[-1]) >= 4:
            codes.insert(0, int(words.pop(), 16))
        out.append((" ".join(words), codes))
    return out


def character_names(path):
    out = []
    with open(path, encoding="ascii") as f:
        for line in f:
            fields = line.split(";")
            cp, name = int(fields[0], 16), fields[1]
            if name.startswith("<") or cp in EXCLUDED:
                continue
            if not any(lo <= cp <= hi for lo, hi in RANGES):
                continue
            codes = [cp, 0xFE0F] if cp in WITH_VS16 else [cp]
            out.append((name.lower().replace("-", " "), codes))
    return out


def literal(codes):
    return "".join("\\U%08X" % c for c in codes)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/UnicodeData.txt"
    aliases = parse_aliases()
    alias_names = {n for n, _ in aliases}
    chars = character_names(path)
    entries = [(n, c) for n, c in chars if n not in alias_names] + aliases
    names = [n for n, _ in entries]
    assert len(names) == len(set(names)), "duplicate names"
    print("// Generated by tools/gen_emoji_names.py from Unicode's character data; do not edit.")
    print("// %d character names (%d replaced by aliases) and %d aliases." %
          (len(chars), len(chars) - (len(entries) - len(aliases)), len(aliases)))
    for name, codes in entries:
        print('{"%s", "%s"},' % (name, literal(codes)))


if __name__ == "__main__":
    main()
